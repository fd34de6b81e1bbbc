// Framer, ConstantFill, Gather, Slice, NoOp; Squeeze, Unsqueeze, Transpose, Shape; Reduce and
// ReduceMean: results against plain references, streaming behaviour, and the refusals that keep
// every copy inside its tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "nn/engine/nn_v2p1.h"
#include "nn/layers/clamp.h"
#include "nn/layers/constant_fill.h"
#include "nn/layers/framer.h"
#include "nn/layers/gather.h"
#include "nn/layers/max.h"
#include "nn/layers/max_out.h"
#include "nn/layers/no_op.h"
#include "nn/layers/quantize.h"
#include "nn/layers/reduce.h"
#include "nn/layers/shape.h"
#include "nn/layers/slice.h"
#include "nn/layers/softmax.h"
#include "nn/layers/squeeze.h"
#include "nn/layers/transpose.h"
#include "nn/table/layer_table.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_layer_harness.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::NnLayer;
using kvtest::NnTensor;

// Takes the first ndim entries only, so unequal ranks compare as different.
std::vector<i32> dims_of(const Tensor_V2P1* t) { return std::vector<i32>(t->dims, t->dims + t->ndim); }

// A list in the image's list format: {count, reserved, values...}.
std::vector<i32> list(std::vector<i32> values) {
  // {0, 2, 1} becomes {3, 0, 0, 2, 1}. The returned vector's size therefore includes the two
  // header words, which the offset arithmetic in the slice test relies on.
  std::vector<i32> l = {static_cast<i32>(values.size()), 0};
  l.insert(l.end(), values.begin(), values.end());
  return l;
}

// With the default start each value equals its own flat index, so an output shows directly which
// input elements it came from.
std::vector<float> iota(int n, float from = 0.0f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(FramerLayer, WindowsReleaseAfterTheShift) {
  struct Case {
    u32 shift;
    std::vector<i32> results;                 // per frame f0..f5
    std::vector<std::vector<float>> windows;  // the rows after each released window
  };
  // A result of 2 means more frames are needed and 0 means a window was released. With shift 2 the
  // first window comes at frame 2; frame 3 only fills, and frame 4 releases {2, 3, 4}, two frames
  // further on.
  const Case cases[] = {
      {1, {2, 2, 0, 0, 0, 0}, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}}},
      {2, {2, 2, 0, 2, 0, 2}, {{0, 1, 2}, {2, 3, 4}}},
  };
  for (const Case& c : cases) {
    NnTensor y({1, 3, 1});
    y->flags |= TENSOR_FLAG_SCRATCH;
    NnLayer fr([&](void* b, u64* s) { return framer_new_v2p1(b, s, 0, 3, c.shift, 0); });
    size_t w = 0;
    for (int f = 0; f < 6; ++f) {
      const float v = static_cast<float>(f);
      // The input tensor lives for one iteration, so the layer is wired again for every frame.
      // What it has collected so far stays in the layer and in y.
      NnTensor x({1, 1}, DATATYPE_FLOAT32, &v);
      fr.wire({x.get()}, y.get());
      // Init needs wired tensors, so it follows the first wiring. It runs once, because the frames
      // that follow continue the same window.
      if (f == 0) {
        ASSERT_EQ(framer_init_v2p1(fr.get()), 0);
        EXPECT_EQ(dims_of(y.get()), (std::vector<i32>{1, 3, 1}));
      }
      EXPECT_EQ(framer_forward_v2p1(fr.get()), c.results[f]) << "shift " << c.shift << " frame " << f;
      // The output is compared only on a release, and the index moves only then; the count after
      // the loop makes sure that no expected window was left out.
      if (c.results[f] == 0) {
        EXPECT_EQ(y.floats(), c.windows[w++]);
      }
    }
    EXPECT_EQ(w, c.windows.size());
  }
}

TEST(FramerLayer, TransposedAndIncremental) {
  // Transposed: frames of two values become columns of {1, 2, 3}.
  NnTensor y({1, 2, 3});
  y->flags |= TENSOR_FLAG_SCRATCH;
  // The last builder argument selects the transposed layout, so y is {1, 2, 3}: two values per
  // frame by three frames.
  NnLayer fr([](void* b, u64* s) { return framer_new_v2p1(b, s, 0, 3, 1, 1); });
  for (int f = 0; f < 4; ++f) {
    const float v[2] = {static_cast<float>(f), static_cast<float>(10 + f)};
    NnTensor x({1, 2}, DATATYPE_FLOAT32, v);
    fr.wire({x.get()}, y.get());
    if (f == 0) {
      ASSERT_EQ(framer_init_v2p1(fr.get()), 0);
    }
    framer_forward_v2p1(fr.get());
  }
  // Frame f is {f, 10 + f}. After the fourth frame the window covers frames 1 to 3, and frame 0
  // has been shifted out.
  EXPECT_EQ(y.floats(), (std::vector<float>{1, 2, 3, 11, 12, 13}));

  // Incremental ring, F = 3, S = 1: calls 1 and 2 need more, call 3 releases with fill back at 0.
  NnTensor yr({1, 3, 1});
  NnLayer inc([](void* b, u64* s) { return framer_new_v2p1(b, s, LAYER_FLAG_INCREMENTAL, 3, 1, 0); });
  const std::vector<i32> want = {2, 2, 0, 0};
  for (int f = 0; f < 4; ++f) {
    const float v = static_cast<float>(f);
    NnTensor x({1}, DATATYPE_FLOAT32, &v);
    inc.wire({x.get()}, yr.get());
    if (f == 0) {
      ASSERT_EQ(framer_init_v2p1(inc.get()), 0);
    }
    EXPECT_EQ(framer_incremental_forward_v2p1(inc.get()), want[f]) << f;
  }
  // The third call wrapped the position to 0, and the fourth wrote slot 0 and moved it to 1. In
  // this mode older frames are not moved, so the window is in ring order, not in time order.
  EXPECT_EQ(reinterpret_cast<Framer_V2P1*>(inc.get())->fill, 1);
  EXPECT_EQ(yr.floats(), (std::vector<float>{3, 1, 2}));  // slot 0 rewritten by the fourth frame
}

TEST(FramerLayer, ShiftOutsideTheWindowIsRefused) {
  // Shift 0 would never move the window on, and 4 is more than the three frames it holds. The
  // accepted range is 1 to the window length.
  for (u32 shift : {0u, 4u}) {
    NnTensor x({1, 2}), y({1, 3, 2});
    NnLayer fr([&](void* b, u64* s) { return framer_new_v2p1(b, s, 0, 3, shift, 0); });
    fr.wire({x.get()}, y.get());
    EXPECT_EQ(framer_init_v2p1(fr.get()), 1) << shift;
  }
}

TEST(ConstantFillLayer, ShapeFromInputOrList) {
  const i64 shape[] = {2, 3};
  NnTensor x({2}, DATATYPE_INT64, shape), y({1});
  y->flags |= TENSOR_FLAG_SCRATCH;
  // The 1 before the null list tells the layer to take the shape from the values of its input.
  NnLayer cf([](void* b, u64* s) { return constantfill_new_v2p1(b, s, 0, DATATYPE_FLOAT32, 1, nullptr, 2.5f); });
  u8* rec = reinterpret_cast<u8*>(cf.get());
  // The list is stored inside the record, behind the fixed fields at byte 120. These tests call
  // the layer functions directly instead of loading a network, so the pointer to it has to be set
  // here.
  reinterpret_cast<ConstantFill_V2P1*>(rec)->shape = reinterpret_cast<Int32List_V2P1*>(rec + 120);
  cf.wire({x.get()}, y.get());
  ASSERT_EQ(constantfill_init_v2p1(cf.get()), 0);
  // The result comes from the values in x, not from its own dims, which are {2}. The test goes no
  // further than init here, as y was created for one element and the new shape has six.
  EXPECT_EQ(dims_of(y.get()), (std::vector<i32>{2, 3}));

  const std::vector<i32> four = list({4});
  NnLayer cl([&](void* b, u64* s) { return constantfill_new_v2p1(b, s, 0, DATATYPE_FLOAT32, 0, four.data(), 2.5f); });
  u8* rec2 = reinterpret_cast<u8*>(cl.get());
  reinterpret_cast<ConstantFill_V2P1*>(rec2)->shape = reinterpret_cast<Int32List_V2P1*>(rec2 + 120);
  NnTensor out({4});
  out->flags |= TENSOR_FLAG_SCRATCH;
  // With the shape taken from the list, the layer works without any input.
  cl.wire({}, out.get());
  ASSERT_EQ(constantfill_init_v2p1(cl.get()), 0);
  EXPECT_EQ(constantfill_forward_v2p1(cl.get()), 0);
  EXPECT_EQ(out.floats(), (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f}));

  // Six dims cannot be formed.
  const std::vector<i32> six = list({1, 1, 1, 1, 1, 1});
  NnLayer c6([&](void* b, u64* s) { return constantfill_new_v2p1(b, s, 0, DATATYPE_FLOAT32, 0, six.data(), 0.f); });
  u8* rec3 = reinterpret_cast<u8*>(c6.get());
  reinterpret_cast<ConstantFill_V2P1*>(rec3)->shape = reinterpret_cast<Int32List_V2P1*>(rec3 + 120);
  c6.wire({}, out.get());
  EXPECT_EQ(constantfill_init_v2p1(c6.get()), 1);
}

TEST(GatherLayer, PicksSlicesAlongTheAxis) {
  const std::vector<float> xv = {0, 1, 2, 10, 11, 12};
  const i32 idx[] = {2, 0};
  NnTensor x({2, 3}, DATATYPE_FLOAT32, xv.data()), ix({2}, DATATYPE_INT32, idx), y({2, 2});
  y->flags |= TENSOR_FLAG_SCRATCH;
  // A negative axis counts from the end, so -1 is axis 1 here. Indices {2, 0} take 2, 0 from the
  // first row and 12, 10 from the second.
  NnLayer g([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, -1); });
  g.wire({x.get(), ix.get()}, y.get());
  ASSERT_EQ(gather_init_v2p1(g.get()), 0);
  EXPECT_EQ(dims_of(y.get()), (std::vector<i32>{2, 2}));
  EXPECT_EQ(gather_forward_v2p1(g.get()), 0);
  EXPECT_EQ(y.floats(), (std::vector<float>{2, 0, 12, 10}));

  // Axis 0 picks rows; an index outside the axis is not read: its row becomes zeros (the values
  // an earlier call left there do not stay) and the check is logged once per call.
  const i32 bad[] = {1, 7, -1};
  NnTensor ib({3}, DATATYPE_INT32, bad), y0({3, 3});
  // The marker is -1 because a zero fill would hide whether the rows for bad indices were really
  // written.
  std::fill(y0.f(), y0.f() + 9, -1.0f);
  NnLayer g0([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, 0); });
  g0.wire({x.get(), ib.get()}, y0.get());
  {
    kvtest::NnLogCapture log;
    // An index out of range does not fail the call: it still returns 0, and the log is the only
    // sign.
    EXPECT_EQ(gather_forward_v2p1(g0.get()), 0);
    EXPECT_EQ(y0.floats(), (std::vector<float>{10, 11, 12, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log.count("assert(indices->data[i] >= 0 && indices->data[i] < input->dims[axis]) FAILED\n"), 1);
    EXPECT_EQ(log.size(), 1u);
  }
  // The inner axis: every outer row gets a zero element per bad index; in range nothing is logged.
  const i32 mixed[] = {3, 1, -2};
  NnTensor im({3}, DATATYPE_INT32, mixed), y1({2, 3});
  NnLayer g1([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, -1); });
  g1.wire({x.get(), im.get()}, y1.get());
  std::fill(y1.f(), y1.f() + 6, -1.0f);
  {
    kvtest::NnLogCapture log;
    EXPECT_EQ(gather_forward_v2p1(g1.get()), 0);
    EXPECT_EQ(y1.floats(), (std::vector<float>{0, 1, 0, 0, 11, 0}));
    EXPECT_EQ(log.size(), 1u);
    log.clear();
    // The first layer is run again with its valid indices, to show that the message depends on the
    // data of a call.
    EXPECT_EQ(gather_forward_v2p1(g.get()), 0);
    EXPECT_EQ(log.size(), 0u);
  }
  // The input has two axes, so axis 5 is refused at init.
  NnLayer g5([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, 5); });
  g5.wire({x.get(), ib.get()}, y0.get());
  EXPECT_EQ(gather_init_v2p1(g5.get()), 1);

  // Indices folded onto one element (2^30 of them), or fewer output rows than the walk makes:
  // refused at once.
  NnTensor folded({1}, DATATYPE_INT32, idx);
  // Stride 0 lets the tensor claim 2^30 elements while its memory holds a single one. Each read
  // would be in bounds, so the element count itself has to be what stops the walk.
  folded->dims[0] = 1 << 30;
  folded->strides[0] = 0;
  folded->num_elems = 1 << 30;
  NnLayer gf([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, -1); });
  gf.wire({x.get(), folded.get()}, y.get());
  EXPECT_EQ(gather_forward_v2p1(gf.get()), 1);
  // One output row, while the input has two rows to gather from.
  NnTensor short_y({1, 2});
  NnLayer gs([](void* b, u64* s) { return gather_new_v2p1(b, s, 0, -1); });
  gs.wire({x.get(), ix.get()}, short_y.get());
  EXPECT_EQ(gather_forward_v2p1(gs.get()), 1);
}

TEST(SliceLayer, BoxesAgainstAPlainCopy) {
  struct Case {
    std::vector<i32> dims, axes, starts, ends, out;
  };
  // With an empty axes list the starts and ends apply to the axes in order. Negative values count
  // from the end, so -1 on an axis of 4 is 3, and then all are clamped: -100 becomes 0 and 100
  // becomes 4. In the third case 5 and 9 both clamp to 4, which leaves that axis empty. In the
  // fourth, axes {2, 0} show that the order of the list need not follow the tensor's.
  const Case cases[] = {
      {{2, 4}, {}, {0, 1}, {2, -1}, {2, 2}},
      {{3, 4}, {1}, {-2}, {100}, {3, 2}},
      {{3, 4}, {0, 1}, {-100, 5}, {2, 9}, {2, 0}},
      {{2, 3, 4}, {2, 0}, {1, 1}, {3, 2}, {1, 3, 2}},
      // Empty last axis under huge ones: nothing to copy, and no walk over the outer axes.
      {{1 << 20, 1 << 20, 0}, {}, {}, {}, {1 << 20, 1 << 20, 0}},
  };
  for (const Case& c : cases) {
    // For the last case the product is 0, so the input is empty and the reference loop below does
    // not run.
    const int n = static_cast<int>(dims_size_v2p1(static_cast<i32>(c.dims.size()), c.dims.data()));
    const std::vector<float> xv = iota(n);
    NnTensor x(c.dims, DATATYPE_FLOAT32, xv.data()), y(c.dims);
    y->flags |= TENSOR_FLAG_SCRATCH;
    const std::vector<i32> a = list(c.axes), s = list(c.starts), e = list(c.ends);
    NnLayer sl([&](void* b, u64* sz) { return slice_new_v2p1(b, sz, 0, a.data(), s.data(), e.data()); });
    auto* rec = reinterpret_cast<Slice_V2P1*>(sl.get());
    // The three lists lie one after another from byte 160. Each offset counts whole lists
    // including their two header words, so an empty axes list still takes 8 bytes.
    u8* p = reinterpret_cast<u8*>(rec) + 160;
    rec->axes = reinterpret_cast<Int32List_V2P1*>(p);
    rec->starts = reinterpret_cast<Int32List_V2P1*>(p + 4 * a.size());
    rec->ends = reinterpret_cast<Int32List_V2P1*>(p + 4 * (a.size() + s.size()));
    sl.wire({x.get()}, y.get());
    ASSERT_EQ(slice_init_v2p1(sl.get()), 0);
    EXPECT_EQ(dims_of(y.get()), c.out);
    EXPECT_EQ(slice_forward_v2p1(sl.get()), 0);
    // Plain reference: every element whose index lies in the resolved box, in row-major order.
    std::vector<float> want;
    const int r = static_cast<int>(c.dims.size());
    for (int i = 0; i < n; ++i) {
      int rem = i;
      bool inside = true;
      // Splits a flat index into coordinates, last axis first, because that one varies fastest. In
      // {2, 4}, index 6 gives 6 % 4 = 2 and then 1, so position (1, 2), which is inside rows 0 to
      // 1 and columns 1 to 2.
      for (int d = r - 1; d >= 0; --d) {
        const int k = rem % c.dims[d];
        rem /= c.dims[d];
        // The box is the one init resolved, so this loop tests the copy. Whether the box itself is
        // right is tested by the comparison of the output dims above.
        inside = inside && k >= rec->start_pos[d] && k < rec->end_pos[d];
      }
      if (inside) want.push_back(xv[i]);
    }
    std::vector<float> got = y.floats();
    EXPECT_EQ(got, want);
  }
}

TEST(SqueezeUnsqueezeLayers, OutputShapes) {
  struct Case {
    bool squeeze;
    u32 flags;
    std::vector<i32> in, out;
  };
  // For squeeze, flags 0 drops all axes of size 1, while set bits name the axes to drop: 1 removes
  // only axis 0, and 2 names an axis of size 3, which stays. {1, 1} keeps one axis, so the rank
  // does not fall to 0. For unsqueeze, 4 puts a 1 at output position 2, and 5 puts ones at
  // positions 0 and 2.
  const Case cases[] = {
      {true, 0, {1, 3, 1, 2}, {3, 2}},   {true, 1, {1, 3, 1, 2}, {3, 1, 2}}, {true, 2, {1, 3}, {1, 3}},
      {true, 0, {1, 1}, {1}},            {false, 1, {3, 4}, {1, 3, 4}},      {false, 4, {3, 4}, {3, 4, 1}},
      {false, 3, {3, 4}, {1, 3, 4}},     {false, 5, {3, 4}, {1, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    NnTensor x(c.in), y(c.in);
    y->flags |= TENSOR_FLAG_SCRATCH;
    NnLayer l([&](void* b, u64* s) {
      return c.squeeze ? squeeze_new_v2p1(b, s, 0, c.flags) : unsqueeze_new_v2p1(b, s, 0, c.flags);
    });
    l.wire({x.get()}, y.get());
    ASSERT_EQ(c.squeeze ? squeeze_init_v2p1(l.get()) : unsqueeze_init_v2p1(l.get()), 0);
    EXPECT_EQ(dims_of(y.get()), c.out) << c.squeeze << " " << c.flags;
  }
  // Six dims are refused.
  NnTensor x5({2, 2, 2, 2, 2}), y5({2, 2, 2, 2, 2});
  y5->flags |= TENSOR_FLAG_SCRATCH;
  NnLayer u([](void* b, u64* s) { return unsqueeze_new_v2p1(b, s, 0, 1); });
  u.wire({x5.get()}, y5.get());
  EXPECT_EQ(unsqueeze_init_v2p1(u.get()), 1);
}

TEST(SqueezeUnsqueezeLayers, ShareOrCopyData) {
  const std::vector<float> xv = iota(6);
  NnTensor x({1, 6}, DATATYPE_FLOAT32, xv.data()), copy({6}), shared({6});
  NnLayer l([](void* b, u64* s) { return squeeze_new_v2p1(b, s, 0, 0); });
  l.wire({x.get()}, copy.get());
  EXPECT_EQ(squeeze_forward_v2p1(l.get()), 0);
  EXPECT_EQ(copy.floats(), xv);
  // The flag is set directly, as no planner runs here. With it, forward points the output at the
  // input's data instead of copying, which the pointer comparison shows.
  shared->flags |= TENSOR_FLAG_IN_PLACE;
  l.wire({x.get()}, shared.get());
  EXPECT_EQ(squeeze_forward_v2p1(l.get()), 0);
  EXPECT_EQ(shared->data, x->data);
}

TEST(TransposeLayer, RandomPermutationsRoundTrip) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // Rank 1 to 5 with dims of 1 to 4, so at most 4^5 = 1024 elements. The generator has a
    // constant seed, so the same trials run every time.
    const int r = 1 + static_cast<int>(rng() % 5);
    std::vector<i32> dims(r), perm(r);
    for (int d = 0; d < r; ++d) dims[d] = 1 + static_cast<i32>(rng() % 4);
    for (int d = 0; d < r; ++d) perm[d] = d;
    std::shuffle(perm.begin(), perm.end(), rng);
    const int n = static_cast<int>(dims_size_v2p1(r, dims.data()));
    const std::vector<float> xv = iota(n);
    // y starts with the dims of x and is reshaped by init. A permutation keeps the number of
    // elements, so its memory suffices for every outcome.
    NnTensor x(dims, DATATYPE_FLOAT32, xv.data()), y(dims), back(dims);
    y->flags |= TENSOR_FLAG_SCRATCH;
    back->flags |= TENSOR_FLAG_SCRATCH;
    const std::vector<i32> pl = list(perm);
    std::vector<i32> invp(r);
    // Builds the permutation that undoes perm. For perm {1, 2, 0} it is {2, 0, 1}.
    for (int d = 0; d < r; ++d) invp[perm[d]] = d;
    const std::vector<i32> il = list(invp);
    NnLayer t([&](void* b, u64* s) { return transpose_new_v2p1(b, s, 0, 0, pl.data()); });
    NnLayer t2([&](void* b, u64* s) { return transpose_new_v2p1(b, s, 0, 0, il.data()); });
    // The perm list lies in the record at byte 112, and its pointer is set here because the record
    // is used without being loaded.
    for (NnLayer* l : {&t, &t2})
      reinterpret_cast<Transpose_V2P1*>(l->get())->perm =
          reinterpret_cast<Int32List_V2P1*>(reinterpret_cast<u8*>(l->get()) + 112);
    t.wire({x.get()}, y.get());
    ASSERT_EQ(transpose_init_v2p1(t.get()), 0);
    // Output axis d is input axis perm[d]. The round trip alone could not tell perm from its
    // inverse, since either order would restore x.
    for (int d = 0; d < r; ++d) EXPECT_EQ(y->dims[d], dims[perm[d]]);
    ASSERT_EQ(transpose_forward_v2p1(t.get()), 0);
    // The second layer is wired and initialised only after the first has shaped y, because it
    // reads y's dims.
    t2.wire({y.get()}, back.get());
    ASSERT_EQ(transpose_init_v2p1(t2.get()), 0);
    ASSERT_EQ(transpose_forward_v2p1(t2.get()), 0);
    EXPECT_EQ(back.floats(), xv);
  }
}

TEST(TransposeLayer, ReversalIncrementalRowsAndBadPermutations) {
  const std::vector<float> xv = iota(6);
  NnTensor x({2, 3}, DATATYPE_FLOAT32, xv.data()), y({3, 2});
  // A null list means the axes are reversed, which for a matrix is the ordinary transpose.
  NnLayer t([](void* b, u64* s) { return transpose_new_v2p1(b, s, 0, 0, nullptr); });
  t.wire({x.get()}, y.get());
  ASSERT_EQ(transpose_init_v2p1(t.get()), 0);
  ASSERT_EQ(transpose_forward_v2p1(t.get()), 0);
  EXPECT_EQ(y.floats(), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // {1, 4, 3} with perm {0, 2, 1}, step 1, counter 5: row 0 of X becomes column 0 of Y {1, 3, 4}.
  const std::vector<float> rv = iota(12, 100);
  NnTensor xr({1, 4, 3}, DATATYPE_FLOAT32, rv.data()), yr({1, 3, 4});
  // The zeros show that one incremental call writes its own column and leaves the other columns
  // alone.
  std::fill(yr.f(), yr.f() + 12, 0.0f);
  const std::vector<i32> p = list({0, 2, 1});
  NnLayer ti([&](void* b, u64* s) { return transpose_new_v2p1(b, s, LAYER_FLAG_INCREMENTAL, 1, p.data()); });
  reinterpret_cast<Transpose_V2P1*>(ti.get())->perm =
      reinterpret_cast<Int32List_V2P1*>(reinterpret_cast<u8*>(ti.get()) + 112);
  ti.wire({xr.get()}, yr.get());
  // The input has four rows and the step is 1, so the counter at 5 has wrapped round to row 0
  // again.
  ti->calls = 5;
  ASSERT_EQ(transpose_forward_v2p1(ti.get()), 0);
  EXPECT_EQ(yr.floats(), (std::vector<float>{100, 0, 0, 0, 101, 0, 0, 0, 102, 0, 0, 0}));

  // A repeated axis, too few axes, and an axis past the rank. The forward is called after the
  // failed init to show that it makes the check itself.
  for (const std::vector<i32>& bad : {std::vector<i32>{0, 0, 1}, {0, 1}, {0, 1, 5}}) {
    const std::vector<i32> bl = list(bad);
    NnLayer tb([&](void* b, u64* s) { return transpose_new_v2p1(b, s, 0, 0, bl.data()); });
    reinterpret_cast<Transpose_V2P1*>(tb.get())->perm =
        reinterpret_cast<Int32List_V2P1*>(reinterpret_cast<u8*>(tb.get()) + 112);
    tb.wire({xr.get()}, yr.get());
    EXPECT_EQ(transpose_init_v2p1(tb.get()), 1);
    EXPECT_EQ(transpose_forward_v2p1(tb.get()), 1);
  }
}

TEST(ShapeLayer, DimsAsIntegersBoundedByTheOutput) {
  // The layer writes the dims in the integer type of its output and stops when the output is full.
  // The values in x play no part.
  NnTensor x({2, 5, 7}), y64({3}, DATATYPE_INT64), y32({2}, DATATYPE_INT32);
  NnLayer s([](void* b, u64* sz) { return shape_new_v2p1(b, sz, 0); });
  s.wire({x.get()}, y64.get());
  EXPECT_EQ(shape_forward_v2p1(s.get()), 0);
  EXPECT_EQ(std::vector<i64>(static_cast<i64*>(y64->data), static_cast<i64*>(y64->data) + 3),
            (std::vector<i64>{2, 5, 7}));
  s.wire({x.get()}, y32.get());  // holds two of the three
  EXPECT_EQ(shape_forward_v2p1(s.get()), 0);
  EXPECT_EQ(std::vector<i32>(static_cast<i32*>(y32->data), static_cast<i32*>(y32->data) + 2),
            (std::vector<i32>{2, 5}));
}

TEST(ReduceLayers, AxesOperationsAndShapes) {
  struct Case {
    bool mean;
    // The axes are a bit mask, where bit d stands for axis d and 0 for a reduction over all of
    // them. With keepdims a reduced axis stays as 1 instead of disappearing.
    i32 op, keepdims, axes;
    std::vector<i32> in;
    std::vector<float> x;
    std::vector<i32> out;
    std::vector<float> want;
  };
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  // Mask 2 averages along axis 1, so {1, 2, 3} gives 2 and {4, 5, 6} gives 5; mask 1 averages
  // columns, so 1 and 4 give 2.5. Of the operations, 2 gives sqrt(9 + 16) = 5 and 4 gives 9 + 16 =
  // 25, while 0 and 5 yield 0. A full reduction without keepdims still leaves one axis of size 1.
  const Case cases[] = {
      {true, 0, 0, 0, {2, 3}, six, {1}, {3.5f}},
      {true, 0, 0, 2, {2, 3}, six, {2}, {2, 5}},
      {true, 0, 1, 2, {2, 3}, six, {2, 1}, {2, 5}},
      {true, 0, 1, 1, {2, 3}, six, {1, 3}, {2.5f, 3.5f, 4.5f}},
      {true, 0, 0, 3, {2, 3}, six, {1}, {3.5f}},
      {false, 2, 0, 0, {2}, {3, 4}, {1}, {5}},
      {false, 4, 0, 0, {2}, {3, 4}, {1}, {25}},
      {false, 3, 0, 0, {2}, {3, 4}, {1}, {7}},
      {false, 1, 0, 1, {2, 3}, six, {3}, {5, 7, 9}},
      {false, 0, 0, 0, {2}, {3, 4}, {1}, {0}},
      {false, 5, 0, 0, {2}, {3, 4}, {1}, {0}},
  };
  for (const Case& c : cases) {
    // The output starts with the input's dims, so it has room for any reduction, and the scratch
    // flag lets init give it the smaller shape.
    NnTensor x(c.in, DATATYPE_FLOAT32, c.x.data()), y(c.in);
    y->flags |= TENSOR_FLAG_SCRATCH;
    NnLayer l([&](void* b, u64* s) {
      return c.mean ? reducemean_new_v2p1(b, s, 0, c.keepdims, c.axes) : reduce_new_v2p1(b, s, 0, c.op, c.keepdims, c.axes);
    });
    l.wire({x.get()}, y.get());
    ASSERT_EQ(c.mean ? reducemean_init_v2p1(l.get()) : reduce_init_v2p1(l.get()), 0);
    EXPECT_EQ(dims_of(y.get()), c.out);
    ASSERT_EQ(c.mean ? reducemean_forward_v2p1(l.get()) : reduce_forward_v2p1(l.get()), 0);
    EXPECT_EQ(y.floats(), c.want) << c.mean << " op " << c.op << " axes " << c.axes;
  }
  // A fixed output of another shape is refused at init.
  NnTensor x({2, 3}, DATATYPE_FLOAT32, six.data()), small({2});
  // Reducing axis 0 of {2, 3} gives {3}. The output is {2} and is not scratch, so it can't be
  // reshaped to match.
  NnLayer l([](void* b, u64* s) { return reducemean_new_v2p1(b, s, 0, 0, 1); });
  l.wire({x.get()}, small.get());
  EXPECT_EQ(reducemean_init_v2p1(l.get()), 1);
}

// Loaders through an image, and records with one bad field refused at load.
TEST(TensorOpsLayers, LoadThroughAnImageAndRefuseBadRecords) {
  // Calls the builder twice: first with no buffer to learn the size, then to fill a zeroed record
  // of that size.
  auto record = [](auto build) {
    u64 size = 0;
    build(nullptr, &size);
    std::vector<u8> r(size);
    build(r.data(), &size);
    return r;
  };
  const std::vector<i32> p = list({1, 0});
  const std::vector<i32> a = list({}), s = list({0, 1}), e = list({2, 3});
  struct Case {
    const char* name;
    std::vector<u8> rec;
    std::vector<float> want;
  };
  // The slice takes columns 1 and 2 of both rows, and the means are (0+1+2)/3 = 1 and (3+4+5)/3 =
  // 4. An empty expectation means that a successful forward is enough.
  const Case cases[] = {
      {"transpose", record([&](void* b, u64* sz) { return transpose_new_v2p1(b, sz, 0, 0, p.data()); }),
       {0, 3, 1, 4, 2, 5}},
      {"slice", record([&](void* b, u64* sz) { return slice_new_v2p1(b, sz, 0, a.data(), s.data(), e.data()); }),
       {1, 2, 4, 5}},
      {"reducemean", record([](void* b, u64* sz) { return reducemean_new_v2p1(b, sz, 0, 0, 2); }), {1, 4}},
      {"noop", record([](void* b, u64* sz) { return no_op_new_v2p1(b, sz, 0); }), {}},
  };
  const std::vector<float> xv = iota(6);
  for (const Case& c : cases) {
    // The first round uses the record as built, the second a shortened one.
    for (int corrupt = 0; corrupt < 2; ++corrupt) {
      kvtest::NnImageWriter w;
      const i32 x = w.addTensor("x", kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 3}, DATATYPE_FLOAT32, xv.data()));
      const i32 y = w.addTensor("y", kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {2, 3}, DATATYPE_FLOAT32));
      w.setInputs({x});
      w.setOutputs({y});
      std::vector<u8> rec = c.rec;
      if (corrupt) {  // a record too short for its own fields and lists
        const i32 short_size = 96;
        // The size field and the actual bytes are cut to the same 96, so the two agree and the
        // refusal has to come from the layer's need for more.
        std::memcpy(rec.data() + offsetof(Layer_V2P1, size), &short_size, 4);
        rec.resize(96);
      }
      w.addLayer(c.name, rec, {x}, {y});
      w.setScratch(256);
      kvtest::NnImage image = w.write();
      kvtest::NnPlacedImage placed(image.bytes, 8);
      u8* cursor = placed.data();
      Network_V2P1* net = network_load_v2p1(&cursor, placed.size());
      // noop still loads at 96 bytes, so it goes on to the forward even when shortened.
      if (corrupt && std::string(c.name) != "noop") {
        EXPECT_EQ(net, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(net, nullptr) << c.name;
      ASSERT_EQ(network_init_v2p1(net), 0) << c.name;
      // A second init must succeed too, although the first has already given the output its new
      // shape.
      ASSERT_EQ(network_init_v2p1(net), 0) << c.name;
      Tensor_V2P1* out = network_forward_v2p1(net);
      ASSERT_NE(out, nullptr) << c.name;
      if (!c.want.empty()) {
        // The length is read after the run, because the output was reshaped: the slice leaves 4 of
        // the 6 declared elements.
        EXPECT_EQ(std::vector<float>(static_cast<float*>(out->data), static_cast<float*>(out->data) + out->num_elems),
                  c.want)
            << c.name;
      }
    }
  }
}

// A tensor whose dims multiply past 64 bits (wrapping to its small num_elems) with zero strides,
// as an image may describe one: every forward that walks its index space refuses it at once
// instead of overflowing an offset or walking for ever.
// Strides of 0 that fold 2^30 elements onto a few bytes are refused the same way.
TEST(TensorOpsLayers, DimsThatOverflowTheirProductAreRefused) {
  for (const bool folded : {false, true}) {
  // Rewrites only the description of a tensor; its memory stays at the four floats it was made
  // with. The folded form claims 2^15 * 2^15 = 2^30 elements and states that count honestly, while
  // the other claims one element.
  auto hostile = [folded](Tensor_V2P1* t) {
    t->ndim = folded ? 2 : 5;
    for (i32 d = 0; d < t->ndim; ++d) {
      t->dims[d] = folded ? 1 << 15 : 0x7fffffff;
      t->strides[d] = 0;
    }
    t->num_elems = folded ? 1 << 30 : 1;
  };
  const std::vector<i32> none = list({}), starts = list({0}), ends = list({1});
  struct Case {
    const char* name;
    std::function<void*(void*, u64*)> build;
    LayerFunc_V2P1 forward;
    bool hostile_output;  // else the input
    // Non-zero marks the cases that run incrementally, and the call counter is set to 1 for them.
    u32 flags;
  };
  const Case cases[] = {
      {"maxout", [](void* b, u64* s) { return maxout_new_v2p1(b, s, 0); }, maxout_forward_v2p1, false, 0},
      {"hardtanh", [](void* b, u64* s) { return hardtanh_new_v2p1(b, s, 1, -1, 1); }, hardtanh_forward_v2p1, false,
       LAYER_FLAG_INCREMENTAL},
      {"quantize", [](void* b, u64* s) { return quantize_new_v2p1(b, s, 1, 0, 1, 0, 1, -128, 127); },
       quantize_forward_v2p1, false, LAYER_FLAG_INCREMENTAL},
      {"max", [](void* b, u64* s) { return max_new_v2p1(b, s, 0, 1); }, max_forward_v2p1, true, 0},
      {"softmax", [](void* b, u64* s) { return softmax_new_v2p1(b, s, 0, 0, 1); }, softmax_forward_v2p1, false, 0},
      {"reduce", [](void* b, u64* s) { return reduce_new_v2p1(b, s, 0, 0, 1, 0x1f); }, reduce_forward_v2p1, false, 0},
      {"reducemean", [](void* b, u64* s) { return reducemean_new_v2p1(b, s, 0, 1, 0x10); }, reducemean_forward_v2p1,
       false, 0},
      {"transpose", [](void* b, u64* s) { return transpose_new_v2p1(b, s, 0, 0, nullptr); }, transpose_forward_v2p1,
       false, 0},
      {"slice", [&](void* b, u64* s) { return slice_new_v2p1(b, s, 0, none.data(), starts.data(), ends.data()); },
       slice_forward_v2p1, false, 0},
      {"gather", [](void* b, u64* s) { return gather_new_v2p1(b, s, 0, 2); }, gather_forward_v2p1, false, 0},
  };
  for (const Case& c : cases) {
    NnTensor x({4}), y({4});
    const i32 zero = 0;
    NnTensor idx({1}, DATATYPE_INT32, &zero);
    hostile(c.hostile_output ? y.get() : x.get());
    if (c.hostile_output) {
      // Max walks its output; give the input a matching broadcastable shape.
      x->ndim = 1;
      x->dims[0] = 1;
    }
    NnLayer l(c.build);
    // The index tensor is there for gather. Max is wired again with one input because its record
    // is laid out for one.
    l.wire({x.get(), idx.get()}, y.get());
    if (std::string(c.name) == "max") l.wire({x.get()}, y.get());
    if (std::string(c.name) == "max") {
      u8* cursor = reinterpret_cast<u8*>(l.get());
      auto* m = reinterpret_cast<Max_V2P1*>(l.get());
      // The strides list has its count at 112 and its values from 120, five 4-byte strides per
      // input, so the data list starts at 140.
      m->strides = reinterpret_cast<Int32List_V2P1*>(cursor + 112);
      m->data = reinterpret_cast<MaxDataList_V2P1*>(cursor + 140);  // 120 + 20 x 1 input
    }
    if (std::string(c.name) == "slice") {
      auto* s = reinterpret_cast<Slice_V2P1*>(l.get());
      u8* p = reinterpret_cast<u8*>(l.get()) + 160;
      s->axes = reinterpret_cast<Int32List_V2P1*>(p);
      // The empty axes list takes 8 bytes, and the starts list with one value takes 12, which puts
      // ends at 20.
      s->starts = reinterpret_cast<Int32List_V2P1*>(p + 8);
      s->ends = reinterpret_cast<Int32List_V2P1*>(p + 20);
      // Init is not called in this test, so the box it would have resolved is filled in to cover
      // the whole input.
      for (i32 d = 0; d < 5; ++d) {
        s->start_pos[d] = 0;
        s->end_pos[d] = x->dims[d];
      }
    }
    if (std::string(c.name) == "softmax") {
      // A row of 2^62 elements: its byte length would overflow. Softmax never fails; it writes nothing.
      if (!folded) {
        x->ndim = 3;
        x->dims[2] = 1;
      }
      // Softmax returns 0 either way, so the unchanged marker is what shows that it skipped the
      // work.
      y.f()[0] = 7.0f;
      EXPECT_EQ(c.forward(l.get()), 0);
      EXPECT_EQ(y.f()[0], 7.0f);
      continue;
    }
    l->calls = c.flags ? 1 : 0;
    EXPECT_EQ(c.forward(l.get()), 1) << c.name << (folded ? " folded" : "");
  }
  }
}

// One bad field in an otherwise well-formed single-layer image: the load or the planning init
// refuses it (run under ASan in the sanitizer build).
TEST(TensorOpsLayers, ImagesWithOneBadFieldAreRefused) {
  using kvtest::LayerNet;
  const std::vector<i32> bad_perm = list({0, 0}), six = list({1, 1, 1, 1, 1, 1}), three = list({3});
  const std::vector<i32> axes = list({0}), starts = list({0}), ends = list({1});
  struct Case {
    const char* name;
    std::vector<u8> record;
    std::vector<i32> in_dims, out_dims;
    bool load_fails;      // else the init fails
    bool output_has_data;  // a fixed output instead of a scratch one
    // The default of -1 marks a record that is already bad through its builder arguments.
    // Otherwise a valid record is made bad by writing this 4-byte value at the given offset.
    i32 patch_at = -1, patch_value = 0;
  };
  // The first six records load but ask for something init must refuse; for example, the reduce
  // over axis 1 of {2, 3} needs {2} and gets a fixed {3}. In the last three a list count is
  // patched to exceed what the record holds: the shape list claims five values and stores one.
  // These have to fail at load, before anything reads the lists.
  const Case cases[] = {
      {"framer shift 0", LayerNet::record(framer_new_v2p1, 0, 3u, 0u, 0u), {1, 2}, {1, 3, 2}, false, false},
      {"framer shift past the window", LayerNet::record(framer_new_v2p1, 0, 3u, 4u, 0u), {1, 2}, {1, 3, 2}, false,
       false},
      {"transpose perm not a permutation", LayerNet::record(transpose_new_v2p1, 0, 0, bad_perm.data()), {2, 3},
       {3, 2}, false, false},
      {"constantfill six dims", LayerNet::record(constantfill_new_v2p1, 0, 1, 0u, six.data(), 1.0f), {1}, {1}, false,
       false},
      {"unsqueeze past five dims", LayerNet::record(unsqueeze_new_v2p1, 0, 1u), {1, 1, 1, 1, 1}, {1}, false, false},
      {"reduce into a fixed output of the wrong shape", LayerNet::record(reduce_new_v2p1, 0, 1, 0, 2), {2, 3}, {3},
       false, true},
      {"slice list past the record", LayerNet::record(slice_new_v2p1, 0, axes.data(), starts.data(), ends.data()),
       {2, 3}, {1, 3}, true, false, 160, 1000},
      {"max data list past the record", LayerNet::record(max_new_v2p1, 0, 1), {3}, {3}, true, false, 140, 6},
      {"constantfill shape list past the record", LayerNet::record(constantfill_new_v2p1, 0, 1, 0u, three.data(), 1.0f),
       {1}, {3}, true, false, 120, 5},
  };
  for (const Case& c : cases) {
    for (int bad = 0; bad < 2; ++bad) {
      if (!bad && c.patch_at < 0) continue;  // a bad parameter has no good twin here
      LayerNet n;
      int count = 1;
      for (i32 d : c.in_dims) count *= d;
      const i32 x = n.floats(c.in_dims, std::vector<float>(count, 1.0f));
      const i32 y = c.output_has_data ? n.floats(c.out_dims, {0, 0, 0}) : n.scratch(c.out_dims);
      std::vector<u8> rec = c.record;
      if (bad && c.patch_at >= 0) std::memcpy(rec.data() + c.patch_at, &c.patch_value, 4);
      n.layer(rec, {x}, {y});
      const bool loaded = n.build();
      if (!bad) {
        // The unpatched record must load and initialise, which ties the refusal in the other round
        // to the patched field alone.
        EXPECT_TRUE(loaded && n.init_result() == 0) << c.name << " (good twin)";
      } else if (c.load_fails) {
        EXPECT_FALSE(loaded) << c.name;
      } else {
        // The load has to succeed first, so that the refusal is known to come from init.
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_NE(n.init_result(), 0) << c.name;
      }
    }
  }
}

}  // namespace
