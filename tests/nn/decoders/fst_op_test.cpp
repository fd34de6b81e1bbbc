// FstOP layer in a network image: the decoder runs on every row of its score input, output 0
// takes the best final score and output 1 the result text; images whose tensors cannot hold
// what the layer reads or writes are refused at load or the forward fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nn/decoders/fst.h"
#include "nn/decoders/fst_op.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/table/layer_table.h"
#include "support/fst_image_writer.h"
#include "support/nn_image_writer.h"

namespace {

using kvtest::NnImage;
using kvtest::NnImageWriter;

// Builds one-layer network images around a small keyword transducer, loads them and checks the
// decoder through the tensors it shares with the network. A test starts from a valid Net, changes
// the fields it cares about, has network() turn it into an image and hands that to Loaded, which
// loads and initialises it. A refused image leaves a null network, so tests that go on to use the
// tensors assert net() first. Scores are then copied into tensor 0, and the tests compare decoder
// state with tensors 2 and 3 after a forward.
constexpr i32 kRows = 4;
constexpr i32 kClasses = 3;

// 0 -(c1)-> 0, 0 -(c2 : lights on)-> 1 (final); hold 1 so that a result is built.
std::vector<u8> keyword_fst() {
  // Arc labels are the class index plus one, with 0 kept for epsilon: label 2 consumes class 1
  // (filler) and label 3 class 2 (keyword).
  kvtest::FstImageWriter w(kClasses);
  w.setOutputSymbols({{"<eps>", "lights on"}});
  w.addArc(0, 2, 0, 0.0f, 0);
  w.addArc(0, 3, 1, 0.0f, 1);
  w.addFinal(1);
  auto& s = w.settings();
  s.beam = 1e4f;
  s.detection_threshold = -1.0f;
  s.hold_frames = 1;
  s.end_time_limit = 10000;
  s.result_buffer_size = 32;
  return w.write().bytes;
}

struct Net {
  u32 scores_flags = TENSOR_FLAG_HAS_DATA;
  i32 classes = kClasses;
  u32 text_flags = TENSOR_FLAG_HAS_DATA;
  // Any negative value selects the FST's own size; zero or more is used as given.
  i32 text_bytes = -1;  // the FST's result buffer size
  std::vector<u8> fst = keyword_fst();
};

i32 result_buffer_size(const std::vector<u8>& fst) {
  // Copied out with memcpy because the image is a plain byte vector; it must reach at least past
  // this header field.
  i32 v;
  std::memcpy(&v, fst.data() + offsetof(Fst_V2P1, result_buffer_size), sizeof v);
  return v;
}

// Layer record index 0; tensors: 0 scores, 1 FST image, 2 best score, 3 text.
NnImage network(const Net& n) {
  NnImageWriter w;
  w.addTensor("scores", kvtest::nn_dense_tensor(n.scores_flags, {kRows, n.classes}, DATATYPE_FLOAT32));
  w.addTensor("fst", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {static_cast<i32>(n.fst.size())}, DATATYPE_UINT8,
                                             n.fst.data()));
  w.addTensor("best", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1}, DATATYPE_FLOAT32));
  const i32 text = n.text_bytes < 0 ? result_buffer_size(n.fst) : n.text_bytes;
  w.addTensor("text", kvtest::nn_dense_tensor(n.text_flags, {text}, DATATYPE_UINT8));
  u64 size = 0;
  // The constructor is called twice: with a null record it only reports the size, then it builds
  // the record in storage of that size.
  EXPECT_EQ(fst_op_new_v2p1(nullptr, &size, 0), nullptr);
  EXPECT_EQ(size, sizeof(FstOp_V2P1));
  std::vector<u8> record(size);
  EXPECT_EQ(fst_op_new_v2p1(record.data(), &size, 0), record.data());
  w.addLayer("decode", record, {0, 1}, {2, 3});
  w.setInputs({0});
  w.setOutputs({2});
  // The scratch scores need 4 rows x 3 classes x 4 bytes = 48 of these bytes.
  w.setScratch(n.scores_flags & TENSOR_FLAG_SCRATCH ? 256 : 0);
  return w.write();
}

class Loaded {
 public:
  explicit Loaded(const NnImage& image) : placed_(image.bytes, 0) {
    u8* cursor = placed_.data();
    net_ = network_load_v2p1(&cursor, placed_.size());
    if (!net_) return;
    network_init_v2p1(net_);
    // Repeated on purpose or not, a second init must leave the network usable, as all the tests
    // run after it.
    network_init_v2p1(net_);
  }
  Network_V2P1* net() const { return net_; }
  Tensor_V2P1* tensor(i32 i) const { return net_->tensor_infos->entries[i].tensor; }
  // Entry 0 is the decoder because network() adds a single layer; the cast is unchecked.
  Fst_V2P1* fst() const { return reinterpret_cast<FstOp_V2P1*>(net_->layers->entries[0].layer)->fst; }
  void set_scores(const std::vector<float>& rows) {
    // There is no bounds check: rows may hold at most the tensor's kRows x classes floats.
    std::memcpy(tensor(0)->data, rows.data(), rows.size() * sizeof(float));
  }

 private:
  kvtest::NnPlacedImage placed_;
  Network_V2P1* net_ = nullptr;
};

// kRows frames: filler, then the keyword class.
std::vector<float> block(bool keyword) {
  std::vector<float> v;
  for (i32 r = 0; r < kRows; ++r) {
    v.push_back(-1e6f);
    v.push_back(keyword ? -100.0f : 0.0f);
    v.push_back(keyword ? 0.0f : -100.0f);
  }
  return v;
}

TEST(FstOp, DecodesEveryRowAndWritesTheScoreAndTheText) {
  Loaded l(network(Net{}));
  ASSERT_NE(l.net(), nullptr);
  Fst_V2P1* fst = l.fst();
  ASSERT_NE(fst, nullptr);
  EXPECT_EQ(reinterpret_cast<u8*>(fst), static_cast<u8*>(l.tensor(1)->data));
  EXPECT_EQ(fst->result_buffer, static_cast<char*>(l.tensor(3)->data));
  EXPECT_EQ(fst->detection_state, FST_STATE_SEARCHING);
  // Filler alone cannot detect: a path into the final state takes at least one -100 frame, so
  // after four rows the best average is -100 / 4 = -25, below the threshold of -1.
  l.set_scores(block(false));
  ASSERT_EQ(network_forward_v2p1(l.net()), l.tensor(2));
  EXPECT_EQ(fst->frame, kRows);
  EXPECT_EQ(l.tensor(0)->new_rows, 0);
  EXPECT_EQ(*static_cast<float*>(l.tensor(2)->data), fst->best_final_score);
  EXPECT_STREQ(static_cast<char*>(l.tensor(3)->data), "");
  // The decoder carries on from frame 4. Four filler frames and one keyword frame average 0 / 5 =
  // 0, which passes the threshold, and the remaining rows cover the hold.
  l.set_scores(block(true));
  ASSERT_NE(network_forward_v2p1(l.net()), nullptr);
  EXPECT_EQ(fst->detection_state, FST_STATE_DETECTED);
  EXPECT_EQ(*static_cast<float*>(l.tensor(2)->data), fst->best_final_score);
  EXPECT_STREQ(static_cast<char*>(l.tensor(3)->data), "lights on");
  // Ended: the rows wait, the text stays.
  const i32 frame = fst->frame;
  // An ended decoder is no error for the network: the forward still returns its output.
  ASSERT_NE(network_forward_v2p1(l.net()), nullptr);
  EXPECT_EQ(fst->frame, frame);
  EXPECT_EQ(l.tensor(0)->new_rows, kRows);
  EXPECT_STREQ(static_cast<char*>(l.tensor(3)->data), "lights on");
  // The layer's init starts a new utterance.
  network_init_v2p1(l.net());
  EXPECT_EQ(fst->detection_state, FST_STATE_SEARCHING);
  EXPECT_EQ(fst->frame, 0);
}

TEST(FstOp, AFrameOverItsWorkBudgetFailsTheForward) {
  // Every state shares one chain of all the arcs and the hash mask is 0: the second frame's 400
  // tokens x 800 arcs pass the budget.
  kvtest::FstImageWriter w(kClasses);
  // The arcs all leave state 0 and reach 400 different states, so the first frame turns one token
  // into 400 at a cost of only 800 arcs.
  for (i32 k = 0; k < 800; ++k) w.addArc(0, 2, 0, 0.0f, static_cast<u32>(k % 400));
  w.setStateCount(400);
  // Above the 400 states, so the work budget stops the frame and not a full pool.
  w.settings().token_capacity = 512;
  w.settings().hash_mask = 0;
  w.settings().beam = 1e4f;
  w.settings().result_buffer_size = 32;
  kvtest::FstImage image = w.write();
  // Patched in the written image, before its bytes are copied into the Net: the other states'
  // chains now start at arc 0 too.
  for (i32 s = 1; s < 400; ++s) image.setStateHead(s, 0);
  Net n;
  n.fst = image.bytes;
  Loaded l(network(n));
  ASSERT_NE(l.net(), nullptr);
  l.set_scores(std::vector<float>(kRows * kClasses, -1.0f));
  EXPECT_EQ(network_forward_v2p1(l.net()), nullptr);
  // The failed frame is counted as well: one good frame plus the failed one.
  EXPECT_EQ(l.fst()->frame, 2);  // the rows after the failed one are left
  EXPECT_LT(l.fst()->num_tokens, l.fst()->token_capacity);
}

TEST(FstOp, ImagesThatCannotHoldWhatTheLayerUsesAreRefused) {
  struct Case {
    const char* name;
    Net net;
  };
  std::vector<Case> cases;
  // Each case starts from a valid Net and spoils one property of it.
  cases.push_back({"text output in scratch", Net{}});
  cases.back().net.text_flags = TENSOR_FLAG_SCRATCH;
  cases.push_back({"text output below the result buffer", Net{}});
  cases.back().net.text_bytes = result_buffer_size(cases.back().net.fst) - 1;
  cases.push_back({"score rows shorter than the classes", Net{}});
  cases.back().net.classes = kClasses - 1;
  cases.push_back({"FST image cut short", Net{}});
  // Only the tail goes, so network() can still read the result buffer size from the header.
  cases.back().net.fst.resize(cases.back().net.fst.size() - 8);
  cases.push_back({"FST image with a bad arc", Net{}});
  // The transducer has only states 0 and 1, so a target of 9 lies outside it.
  cases.back().net.fst[FST_HEADER_SIZE_V2P1 + offsetof(FstArc_V2P1, next_state)] = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Loaded(network(c.net)).net(), nullptr);
  }
}

TEST(FstOp, ScoreTensorsReshapedAfterLoadingFailTheForward) {
  Loaded l(network(Net{}));
  ASSERT_NE(l.net(), nullptr);
  // Filler keeps the decoder searching to the end of the test; once ended, it would leave new rows
  // unread.
  l.set_scores(block(false));
  Tensor_V2P1* scores = l.tensor(0);
  scores->dims[1] = kClasses - 1;
  // Called directly because Loaded drops what the network's init reports; 1 means failure here.
  EXPECT_EQ(fst_op_init_v2p1(l.net()->layers->entries[0].layer), 1);
  EXPECT_EQ(network_forward_v2p1(l.net()), nullptr);
  scores->dims[1] = kClasses;
  // The class count is put back first, so the rank alone is wrong.
  scores->ndim = 3;
  EXPECT_EQ(network_forward_v2p1(l.net()), nullptr);
  scores->ndim = 2;
  EXPECT_NE(network_forward_v2p1(l.net()), nullptr);
  // The decoder's own entry reads the new rows the same way.
  scores->new_rows = kRows + 1;
  EXPECT_EQ(fst_forward_v2p1(l.fst(), scores), 1);
  scores->new_rows = 2;
  const i32 frame = l.fst()->frame;
  EXPECT_EQ(fst_forward_v2p1(l.fst(), scores), 0);
  EXPECT_EQ(l.fst()->frame, frame + 2);
  EXPECT_EQ(scores->new_rows, 0);
}

TEST(FstOp, ScratchScoresAreCheckedWhenTheyHaveTheirShape) {
  Net n;
  n.scores_flags = TENSOR_FLAG_SCRATCH;
  Loaded l(network(n));
  ASSERT_NE(l.net(), nullptr);
  // Loaded has already initialised the network, so the scratch tensor has its shape and the
  // layer's check can pass.
  EXPECT_EQ(fst_op_init_v2p1(l.net()->layers->entries[0].layer), 0);
  l.set_scores(block(false));
  EXPECT_NE(network_forward_v2p1(l.net()), nullptr);
  EXPECT_EQ(l.fst()->frame, kRows);
}

}  // namespace
