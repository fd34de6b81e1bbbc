// Dense and binary tensor records: builder layouts, in-place reading with 128-byte relocation,
// the reader's refusals, memory assignment and the shape and list helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nn_log_capture.h"

namespace {

using kvtest::NnLogCapture;
using kvtest::NnPlacedImage;

i32 i32_at(const std::vector<u8>& b, size_t off) {
  i32 v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
float f32_at(const std::vector<u8>& b, size_t off) {
  float v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(NnTensorNew, DenseRecordLayoutAtItsOffsets) {
  const float values[6] = {1, 2, 3, 4, 5, 6};
  const std::vector<u8> r = kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 3}, DATATYPE_FLOAT32, values);
  ASSERT_EQ(r.size(), 136u);
  EXPECT_EQ(i32_at(r, 0), 136);                     // size
  EXPECT_EQ(i32_at(r, 4), 0);                       // reserved
  EXPECT_EQ(i32_at(r, 8), 1);                       // flags
  EXPECT_EQ(i32_at(r, 12), 2);                      // ndim
  EXPECT_EQ(i32_at(r, 16), 6);                      // num_elems
  EXPECT_EQ(i32_at(r, 20), 4);                      // elem_size
  EXPECT_EQ(i32_at(r, 24), 0);                      // padding_size
  EXPECT_EQ(i32_at(r, 28), 0);                      // step_size_q
  EXPECT_EQ(i32_at(r, 32), 1);                      // dequant_mult
  EXPECT_EQ(i32_at(r, 36), DATATYPE_FLOAT32);       // data_type
  EXPECT_EQ(i32_at(r, 40), 0);                      // zero
  EXPECT_EQ(i32_at(r, 44), 1);                      // quant_mult
  EXPECT_EQ(i32_at(r, 48), 0);                      // clamp_min
  EXPECT_EQ(i32_at(r, 52), 0);                      // clamp_max
  EXPECT_EQ(i32_at(r, 56), 0);                      // shift
  EXPECT_EQ(i32_at(r, 60), 0);                      // new_rows
  EXPECT_EQ(i32_at(r, 64), 2);                      // dims
  EXPECT_EQ(i32_at(r, 68), 3);
  EXPECT_EQ(i32_at(r, 84), 12);                     // strides
  EXPECT_EQ(i32_at(r, 88), 4);
  for (size_t i = 104; i < 112; ++i) EXPECT_EQ(r[i], 0) << i;  // data slot
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32_at(r, 112 + 4 * i), values[i]);
}

TEST(NnTensorNew, RequiredSizesAndBufferChecks) {
  struct Case {
    std::vector<i32> dims;
    i32 type;
    u32 flags;
    u32 required;
  };
  const Case cases[] = {
      {{2, 3}, DATATYPE_FLOAT32, 0, 136},
      {{2, 3}, DATATYPE_FLOAT32, TENSOR_FLAG_ALIGN_128, 264},
      {{5}, DATATYPE_INT16, 0, 128},  // 122 rounded up
      {{3}, DATATYPE_INT8, 0, 120},
      {{2, 2}, DATATYPE_DOUBLE, 0, 144},
      {{7, 7, 7}, DATATYPE_FLOAT32, TENSOR_FLAG_SCRATCH, 112},
  };
  for (const Case& c : cases) {
    const i32 n = static_cast<i32>(c.dims.size());
    EXPECT_EQ(tensor_new_v2p1(nullptr, 0, c.flags, n, c.dims.data(), nullptr, c.type, nullptr), c.required);
    // One byte short: the required size, "buffer_len>=total" logged, nothing written.
    std::vector<u8> buf(c.required + 8, 0xEE);
    NnLogCapture log;
    EXPECT_EQ(tensor_new_v2p1(buf.data(), static_cast<i32>(c.required) - 1, c.flags & ~TENSOR_FLAG_SCRATCH, n,
                              c.dims.data(), nullptr, c.type, nullptr) != 0,
              true);
    if (!(c.flags & TENSOR_FLAG_SCRATCH)) {
      EXPECT_TRUE(log.has("assert(buffer_len>=total) FAILED\n"));
      for (u8 b : buf) ASSERT_EQ(b, 0xEE);
    }
  }
  // A scratch record with a buffer below 112 bytes answers 112 and writes nothing.
  std::vector<u8> small(50, 0xEE);
  const i32 dims[2] = {2, 3};
  EXPECT_EQ(tensor_new_v2p1(small.data(), 50, TENSOR_FLAG_SCRATCH, 2, dims, nullptr, DATATYPE_FLOAT32, nullptr), 112u);
  for (u8 b : small) EXPECT_EQ(b, 0xEE);
}

TEST(NnTensorNew, RefusedDataTypeHasNoElementSize) {
  NnLogCapture log;
  const i32 dims[1] = {4};
  std::vector<u8> buf(112);
  EXPECT_EQ(tensor_new_v2p1(buf.data(), 112, 0, 1, dims, nullptr, DATATYPE_STRING, nullptr), 112u);
  EXPECT_TRUE(log.hasAssert("0"));
  EXPECT_EQ(i32_at(buf, 20), 0);
}

TEST(NnTensorNew, RefusesShapesItCannotDescribe) {
  const i32 dims[6] = {1, 2, 3, 4, 5, 6};
  const i32 negative[2] = {2, -3};
  std::vector<u8> buf(512, 0xEE);
  NnLogCapture log;
  EXPECT_EQ(tensor_new_v2p1(buf.data(), 512, 0, 6, dims, nullptr, DATATYPE_INT8, nullptr), 0u);
  EXPECT_TRUE(log.hasAssert("ndim <= MAX_NDIM"));
  EXPECT_EQ(tensor_new_v2p1(buf.data(), 512, 0, 0, dims, nullptr, DATATYPE_INT8, nullptr), 0u);
  EXPECT_TRUE(log.hasAssert("ndim > 0"));
  EXPECT_EQ(tensor_new_v2p1(buf.data(), 512, 0, 2, negative, nullptr, DATATYPE_INT8, nullptr), 0u);
  for (u8 b : buf) ASSERT_EQ(b, 0xEE);
}

TEST(NnTensorNew, StridedSourceBecomesRowMajor) {
  // A 2x3 int16 tensor given as the transpose of a 3x2 array: element (i, j) at src[j * 2 + i].
  const i16 src[6] = {10, 40, 20, 50, 30, 60};
  const i32 src_strides[2] = {2, 4};
  const std::vector<u8> r = kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {2, 3}, DATATYPE_INT16, src, src_strides);
  const i16 expect[6] = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(std::memcmp(r.data() + 112, expect, sizeof expect), 0);
  EXPECT_EQ(i32_at(r, 84), 6);
  EXPECT_EQ(i32_at(r, 88), 2);
}

TEST(NnTensorNew, CopyDataWalksEveryIndexOfFiveDims) {
  // 2x1x3x1x2 doubles from a source whose dimensions run in reverse order.
  const std::vector<i32> dims = {2, 1, 3, 1, 2};
  const i32 src_strides[5] = {8, 16, 16, 48, 48};  // dims 0, 2, 4 strided 8, 16, 48
  double src[12];
  for (int i = 0; i < 12; ++i) src[i] = i;
  std::vector<u8> r = kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, dims, DATATYPE_DOUBLE, src, src_strides);
  double got[12];
  std::memcpy(got, r.data() + 112, sizeof got);
  int k = 0;
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 3; ++c)
      for (int e = 0; e < 2; ++e) EXPECT_EQ(got[k++], src[a + 2 * c + 6 * e]);
}

// ---------------------------------------------------------------------------------------------

TEST(NnTensorLoad, RelocatesAlignedDataAtEveryPhaseAndAfterASecondCopy) {
  float values[20];
  for (int i = 0; i < 20; ++i) values[i] = 0.5f * i - 3;
  const std::vector<u8> record =
      kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA | TENSOR_FLAG_ALIGN_128, {4, 5}, DATATYPE_FLOAT32, values);
  ASSERT_EQ(record.size(), 112u + 128 + 80);
  for (size_t phase = 0; phase < 128; phase += 8) {
    NnPlacedImage first(record, phase);
    u8* cursor = first.data();
    Tensor_V2P1* t = tensor_load_v2p1(&cursor);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cursor, first.data() + record.size());
    const u8* data = static_cast<const u8*>(t->data);
    EXPECT_TRUE(IS_ALIGNED(data, 128)) << phase;
    EXPECT_GE(data, first.data() + 112);
    EXPECT_EQ(t->shift, first.data() + 240 - data);
    EXPECT_EQ(std::memcmp(data, values, sizeof values), 0) << phase;

    // Loading the same buffer again moves nothing.
    cursor = first.data();
    ASSERT_EQ(tensor_load_v2p1(&cursor), t);
    EXPECT_EQ(t->data, data);
    EXPECT_EQ(std::memcmp(data, values, sizeof values), 0);

    // The loaded record copied to every other phase loads correctly again.
    for (size_t again = 0; again < 128; again += 40) {
      NnPlacedImage second(first.bytes(), again);
      cursor = second.data();
      Tensor_V2P1* u = tensor_load_v2p1(&cursor);
      ASSERT_NE(u, nullptr);
      EXPECT_TRUE(IS_ALIGNED(u->data, 128));
      EXPECT_EQ(u->shift, second.data() + 240 - static_cast<u8*>(u->data));
      EXPECT_EQ(std::memcmp(u->data, values, sizeof values), 0) << phase << " then " << again;
    }
  }
}

TEST(NnTensorLoad, DataPointerByKind) {
  const std::vector<u8> plain = kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {3}, DATATYPE_INT32);
  NnPlacedImage a(plain, 8);
  u8* cursor = a.data();
  Tensor_V2P1* t = tensor_load_v2p1(&cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data, a.data() + 112);

  for (u32 flags : {TENSOR_FLAG_SCRATCH, TENSOR_FLAG_IN_PLACE}) {
    std::vector<u8> r = kvtest::nn_dense_tensor(flags, {3}, DATATYPE_INT32);
    std::memset(r.data() + 104, 0x5A, 8);  // whatever the image holds in the slot
    r[60] = 9;                             // new_rows
    NnPlacedImage b(r, 0);
    cursor = b.data();
    t = tensor_load_v2p1(&cursor);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(t->new_rows, 0);
  }
}

TEST(NnTensorLoad, RefusesRecordsThatDoNotHoldTheirData) {
  const std::vector<u8> base =
      kvtest::nn_dense_tensor(TENSOR_FLAG_HAS_DATA | TENSOR_FLAG_ALIGN_128, {2, 3}, DATATYPE_FLOAT32);
  struct Case {
    const char* what;
    size_t offset;
    i32 value;
    const char* logged;
  };
  const Case cases[] = {
      {"shift below 0", 56, -8, "tensor->shift >= 0 && tensor->shift <= tensor->padding_size"},
      {"shift past padding", 56, 136, "tensor->shift >= 0 && tensor->shift <= tensor->padding_size"},
      {"no dims", 12, 0, "tensor->ndim > 0"},
      {"six dims", 12, 6, "tensor->ndim <= MAX_NDIM"},
      {"count not the product", 16, 7, "tensor->num_elems == dims_size_v2p1(tensor->ndim, tensor->dims)"},
      {"negative dim", 64, -2, "(tensor->dims[0] > 0) || (tensor->num_elems==0 && tensor->dims[0] == 0)"},
      {"negative stride", 84, -12, "tensor->strides[d] >= 0"},
      {"rows past the record", 64, 40, "tensor->num_elems == dims_size_v2p1(tensor->ndim, tensor->dims)"},
      {"stride past the record", 84, 400, "tensor data inside the record"},
      {"size too small for the data", 0, 240, "tensor data inside the record"},
      {"size not a multiple of 8", 0, 268, "tensor->size >= sizeof(*tensor) && IS_ALIGNED(tensor->size, 8)"},
      {"size below the header", 0, 104, "tensor->size >= sizeof(*tensor) && IS_ALIGNED(tensor->size, 8)"},
      {"padding too small to align", 24, 64, "tensor->padding_size >= 128"},
  };
  for (const Case& c : cases) {
    std::vector<u8> r = base;
    std::memcpy(r.data() + c.offset, &c.value, 4);
    // Place the data off the 128-byte grid so that relocation is due.
    NnPlacedImage img(r, 8);
    u8* cursor = img.data();
    NnLogCapture log;
    EXPECT_EQ(tensor_load_v2p1(&cursor), nullptr) << c.what;
    EXPECT_EQ(cursor, img.data()) << c.what;
    EXPECT_TRUE(log.hasAssert(c.logged)) << c.what;
  }
  // A record that does not start on an 8-byte boundary.
  std::vector<u8> shifted(base.size() + 4);
  std::memcpy(shifted.data() + 4, base.data(), base.size());
  NnPlacedImage img(shifted, 0);
  u8* cursor = img.data() + 4;
  NnLogCapture log;
  EXPECT_EQ(tensor_load_v2p1(&cursor), nullptr);
  EXPECT_TRUE(log.hasAssert("IS_ALIGNED(*buffer_double_ptr, 8)"));
}

// ---------------------------------------------------------------------------------------------

TEST(NnTensorBuffer, RoundingCountsAgainstAvailableAndZeroPendingZeroesEveryTime) {
  std::vector<u8> r = kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH | TENSOR_FLAG_ALIGN_128, {2, 8}, DATATYPE_FLOAT32);
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(r.data());
  alignas(128) static u8 area[512];
  std::memset(area, 0xFF, sizeof area);
  u8* cursor = area + 8;  // 120 bytes to skip, then 64 bytes of data
  EXPECT_EQ(tensor_set_buffer_v2p1(t, &cursor, 183), 1);
  EXPECT_EQ(cursor, area + 8);
  EXPECT_EQ(t->data, nullptr);

  tensor_set_zero_v2p1(t);  // no memory yet: zeroing waits for the assignment
  EXPECT_TRUE(t->flags & TENSOR_FLAG_ZERO_PENDING);
  EXPECT_EQ(tensor_set_buffer_v2p1(t, &cursor, 184), 0);
  EXPECT_EQ(t->data, area + 128);
  EXPECT_EQ(cursor, area + 192);
  for (int i = 128; i < 192; ++i) EXPECT_EQ(area[i], 0);
  EXPECT_EQ(area[192], 0xFF);
  std::memset(area, 0xFF, sizeof area);
  cursor = area + 256;
  EXPECT_EQ(tensor_set_buffer_v2p1(t, &cursor, 64), 0);
  for (int i = 256; i < 320; ++i) EXPECT_EQ(area[i], 0);

  // With memory, zeroing clears dims[0] * strides[0] bytes at once.
  std::memset(area, 0xFF, sizeof area);
  tensor_set_zero_v2p1(t);
  for (int i = 256; i < 320; ++i) EXPECT_EQ(area[i], 0);
  EXPECT_EQ(area[320], 0xFF);
  EXPECT_EQ(tensor_size_v2p1(t), 64);
}

// ---------------------------------------------------------------------------------------------

TEST(NnTensorShape, SetDimensionComputesStridesAndRefusesRanksItCannotHold) {
  std::vector<u8> r = kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_INT16);
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(r.data());
  const i32 dims[6] = {2, 3, 4, 5, 6, 7};
  EXPECT_EQ(tensor_set_dimension_v2p1(t, 3, dims, nullptr), 0);
  EXPECT_EQ(t->ndim, 3);
  EXPECT_EQ(t->num_elems, 24);
  EXPECT_EQ(t->strides[0], 24);
  EXPECT_EQ(t->strides[1], 8);
  EXPECT_EQ(t->strides[2], 2);
  const i32 strides[2] = {100, 10};
  EXPECT_EQ(tensor_set_dimension_v2p1(t, 2, dims, strides), 0);
  EXPECT_EQ(t->strides[0], 100);
  EXPECT_EQ(t->strides[1], 10);
  EXPECT_EQ(t->num_elems, 6);

  const std::vector<u8> before = r;
  NnLogCapture log;
  EXPECT_EQ(tensor_set_dimension_v2p1(t, 6, dims, nullptr), 1);
  EXPECT_TRUE(log.hasAssert("ndim <= MAX_NDIM"));
  EXPECT_EQ(tensor_set_dimension_v2p1(t, 0, dims, nullptr), 1);
  EXPECT_EQ(r, before);
}

TEST(NnTensorShape, CopyDimensionKeepsStridesOnlyForEqualElementSizes) {
  std::vector<u8> a = kvtest::nn_dense_tensor(0, {2, 3}, DATATYPE_FLOAT32);
  std::vector<u8> b = kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_INT32);
  std::vector<u8> c = kvtest::nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1}, DATATYPE_INT16);
  Tensor_V2P1* ta = reinterpret_cast<Tensor_V2P1*>(a.data());
  ta->strides[0] = 16;  // padded rows
  tensor_copy_dimension_v2p1(reinterpret_cast<Tensor_V2P1*>(b.data()), ta);
  tensor_copy_dimension_v2p1(reinterpret_cast<Tensor_V2P1*>(c.data()), ta);
  EXPECT_EQ(reinterpret_cast<Tensor_V2P1*>(b.data())->strides[0], 16);
  EXPECT_EQ(reinterpret_cast<Tensor_V2P1*>(c.data())->strides[0], 6);
  EXPECT_EQ(reinterpret_cast<Tensor_V2P1*>(c.data())->strides[1], 2);
  EXPECT_EQ(is_same_dimension_v2p1(ta, reinterpret_cast<Tensor_V2P1*>(c.data())), 1);
}

TEST(NnTensorShape, SameDimensionSizesAndBroadcastStrides) {
  std::vector<u8> a = kvtest::nn_dense_tensor(0, {2, 3}, DATATYPE_FLOAT32);
  std::vector<u8> b = kvtest::nn_dense_tensor(0, {3, 2}, DATATYPE_FLOAT32);
  Tensor_V2P1* ta = reinterpret_cast<Tensor_V2P1*>(a.data());
  Tensor_V2P1* tb = reinterpret_cast<Tensor_V2P1*>(b.data());
  EXPECT_EQ(is_same_dimension_v2p1(ta, tb), 0);
  EXPECT_EQ(is_same_dimension_v2p1(ta, ta), 1);
  ta->ndim = 0;
  tb->ndim = 0;
  tb->num_elems = ta->num_elems;
  EXPECT_EQ(is_same_dimension_v2p1(ta, tb), 1);

  const i32 dims[5] = {3, -4, 5, 7, 9};
  EXPECT_EQ(dims_size_v2p1(3, dims), -60);
  EXPECT_EQ(dims_size_v2p1(0, dims), 1);
  const i32 big[5] = {65536, 65536, 4, 1, 1};
  EXPECT_EQ(dims_size_v2p1(3, big), i64{1} << 34);

  std::vector<u8> c = kvtest::nn_dense_tensor(0, {4, 1, 3}, DATATYPE_FLOAT32);
  i32 out[5];
  expand_tensor_strides_v2p1(reinterpret_cast<Tensor_V2P1*>(c.data()), 5, out);
  const i32 expect[5] = {0, 0, 12, 0, 4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expect[i]) << i;
}

TEST(NnTensorList, FindMatchesALongerNameEndingWithTheKeyAndGetChecksTheSlot) {
  char n0[] = "features", n1[] = "net/features", n2[] = "scores";
  std::vector<u8> rec = kvtest::nn_dense_tensor(0, {1}, DATATYPE_FLOAT32);
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(rec.data());
  std::vector<u8> rec2 = rec;
  Tensor_V2P1* t2 = reinterpret_cast<Tensor_V2P1*>(rec2.data());
  TensorInfo_V2P1 e0{n0, t}, e1{n1, t2}, e2{n2, t};
  alignas(8) u8 storage[8 + 4 * 8] = {};
  TensorInfoP_V2P1* list = reinterpret_cast<TensorInfoP_V2P1*>(storage);
  list->count = 4;
  list->plist[0] = &e0;
  list->plist[1] = nullptr;
  list->plist[2] = &e1;
  list->plist[3] = &e2;
  EXPECT_EQ(tensor_info_p_find_v2p1(list, "features"), t2);
  EXPECT_EQ(tensor_info_p_find_v2p1(list, "cores"), t);
  NnLogCapture log;
  EXPECT_EQ(tensor_info_p_find_v2p1(list, "scores"), nullptr);
  EXPECT_TRUE(log.hasAssert("0"));

  EXPECT_EQ(tensor_info_p_get_v2p1(list, 0), t);
  EXPECT_EQ(tensor_info_p_get_v2p1(list, 1), nullptr);
  EXPECT_EQ(tensor_info_p_get_v2p1(list, 3), t);
  EXPECT_EQ(tensor_info_p_get_v2p1(list, 4), nullptr);
  EXPECT_EQ(tensor_info_p_get_v2p1(list, -1), nullptr);
}

TEST(NnTensorList, Int32ListsAdvancePastTheirPaddingAndStayInsideTheirBound) {
  alignas(8) i32 words[8] = {3, 0, 7, 8, 9, 0, 1, 0};
  u8* cursor = reinterpret_cast<u8*>(words);
  Int32List_V2P1* list = load_int32_list_v2p1(&cursor);
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list->values[2], 9);
  EXPECT_EQ(cursor, reinterpret_cast<u8*>(words + 6));

  u8* const start = reinterpret_cast<u8*>(words);
  cursor = start;
  EXPECT_EQ(nn_read_int32_list(&cursor, start + 23), nullptr);  // one byte short of the padding
  EXPECT_EQ(cursor, start);
  EXPECT_EQ(nn_read_int32_list(&cursor, start + 24), reinterpret_cast<Int32List_V2P1*>(words));
  words[0] = -1;
  cursor = start;
  EXPECT_EQ(nn_read_int32_list(&cursor, start + 32), nullptr);
  words[0] = 0x40000000;
  EXPECT_EQ(nn_read_int32_list(&cursor, start + 32), nullptr);
}

// ---------------------------------------------------------------------------------------------

TEST(NnBinaryTensor, OneBitRecordLayout) {
  u8 bits[32];
  for (int i = 0; i < 32; ++i) bits[i] = static_cast<u8>(i * 7);
  const std::vector<u8> r = kvtest::nn_binary_tensor(0x20, {4, 40}, {8, 64}, DATATYPE_1BIT, bits);
  ASSERT_EQ(r.size(), 208u);
  EXPECT_EQ(i32_at(r, 0), 208);
  EXPECT_EQ(i32_at(r, 8), 0x20);
  EXPECT_EQ(i32_at(r, 12), 2);
  EXPECT_EQ(i32_at(r, 16), 160);
  EXPECT_EQ(i32_at(r, 20), 1);
  EXPECT_EQ(i32_at(r, 24), 0);
  EXPECT_EQ(i32_at(r, 36), -1);
  EXPECT_EQ(i32_at(r, 64), 4);
  EXPECT_EQ(i32_at(r, 68), 40);
  EXPECT_EQ(i32_at(r, 84), 64);  // strides in bits
  EXPECT_EQ(i32_at(r, 88), 1);
  EXPECT_EQ(i32_at(r, 104), 8);  // aligns
  EXPECT_EQ(i32_at(r, 108), 64);
  EXPECT_EQ(f32_at(r, 124), 0.0f);  // thresholds
  EXPECT_EQ(f32_at(r, 136), -0.5f);  // levels
  EXPECT_EQ(f32_at(r, 140), 0.5f);
  EXPECT_EQ(f32_at(r, 144), 0.0f);
  EXPECT_EQ(f32_at(r, 152), 2.0f);  // scale
  EXPECT_EQ(i32_at(r, 160), 32);    // byte_size
  EXPECT_EQ(std::memcmp(r.data() + 176, bits, 32), 0);
}

TEST(NnBinaryTensor, TwoBitLevelsThresholdsAndScale) {
  const std::vector<u8> r = kvtest::nn_binary_tensor(0x40, {2, 64}, {8, 64}, DATATYPE_2BIT);
  const float levels[4] = {-0.75f, -0.25f, 0.25f, 0.75f};
  const float thresholds[3] = {-0.5f, 0.0f, 0.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f32_at(r, 136 + 4 * i), levels[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f32_at(r, 124 + 4 * i), thresholds[i]);
  EXPECT_EQ(f32_at(r, 152), static_cast<float>(std::sqrt(3.2)));
}

TEST(NnBinaryTensor, BuilderSizeQueriesAndRefusals) {
  const i32 dims[2] = {4, 40}, aligns[2] = {8, 64};
  EXPECT_EQ(binarytensor_new_v2p1(nullptr, 0, 0x20, 2, dims, aligns, DATATYPE_1BIT, nullptr), 208u);
  EXPECT_EQ(binarytensor_new_v2p1(nullptr, 100, 0x20 | TENSOR_FLAG_SCRATCH, 2, dims, aligns, DATATYPE_1BIT, nullptr),
            176u);
  std::vector<u8> buf(208, 0xEE);
  NnLogCapture log;
  EXPECT_EQ(binarytensor_new_v2p1(buf.data(), 207, 0x20, 2, dims, aligns, DATATYPE_1BIT, nullptr), 208u);
  EXPECT_TRUE(log.hasAssert("buffer_len >= total"));
  EXPECT_EQ(binarytensor_new_v2p1(buf.data(), 208, 0x20, 2, dims, aligns, DATATYPE_INT8, nullptr), 0u);
  EXPECT_TRUE(log.hasAssert("0"));
  for (u8 b : buf) ASSERT_EQ(b, 0xEE);
  binarytensor_new_v2p1(buf.data(), 208, 0, 2, dims, aligns, DATATYPE_1BIT, nullptr);
  EXPECT_TRUE(log.hasAssert("flags & TENSOR_FLAG_BINARY_TENSOR"));
}

TEST(NnBinaryTensor, StrideWalkAndByteView) {
  const i32 dims[3] = {3, 5, 10};
  const i32 aligns[3] = {8, 1, 16};
  i32 strides[3] = {0, 0, 0};
  EXPECT_EQ(binarytensor_calculate_strides_v2p1(dims, aligns, 3, strides), 0);
  EXPECT_EQ(strides[2], 1);
  EXPECT_EQ(strides[1], 16);   // 10 bits rounded to 16
  EXPECT_EQ(strides[0], 80);   // 5 x 16
  const i32 stop[3] = {8, 0, 16};
  i32 partial[3] = {0, 0, 0};
  EXPECT_EQ(binarytensor_calculate_strides_v2p1(dims, stop, 3, partial), 1);
  EXPECT_EQ(partial[2], 1);
  EXPECT_EQ(partial[0], 0);

  // {4, 40} with alignments {8, 64}: four rows of 8 bytes.
  const i32 d2[2] = {4, 40}, a2[2] = {8, 64};
  i32 bytes[2] = {0, 0};
  EXPECT_EQ(binarytensor_calculate_byte_dims_v2p1(d2, a2, 2, bytes), 0);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[1], 8);
  // {2, 3, 24} with alignments {8, 8, 32}: rows of 24 bits padded to 4 bytes, as byte dims {2, 3, 4}.
  const i32 d3[3] = {2, 3, 24}, a3[3] = {8, 8, 32};
  i32 b3[3] = {0, 0, 0};
  binarytensor_calculate_byte_dims_v2p1(d3, a3, 3, b3);
  EXPECT_EQ(b3[0], 2);
  EXPECT_EQ(b3[1], 3);
  EXPECT_EQ(b3[2], 4);
  NnLogCapture log;
  const i32 d1[1] = {20}, a1[1] = {8};
  i32 b1[1] = {0};
  binarytensor_calculate_byte_dims_v2p1(d1, a1, 1, b1);
  EXPECT_TRUE(log.hasAssert("aligned_ndim >= 2"));
  EXPECT_EQ(b1[0], 3);
}

TEST(NnBinaryTensor, LoadAssignZeroAndCopy) {
  u8 bits[32];
  for (int i = 0; i < 32; ++i) bits[i] = static_cast<u8>(0x80 | i);
  const std::vector<u8> r = kvtest::nn_binary_tensor(0x20, {4, 40}, {8, 64}, DATATYPE_1BIT, bits);
  NnPlacedImage img(r, 16);
  u8* cursor = img.data();
  BinaryTensor_V2P1* t = binarytensor_load_v2p1(&cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->data, img.data() + 176);
  EXPECT_EQ(binarytensor_size_v2p1(t), 32);
  EXPECT_EQ(std::memcmp(t->data, bits, 32), 0);

  // Refused when the bits do not fit in the record.
  std::vector<u8> bad = r;
  const i32 rows = 5;
  std::memcpy(bad.data() + 64, &rows, 4);
  const i32 elems = 200;
  std::memcpy(bad.data() + 16, &elems, 4);
  NnPlacedImage img2(bad, 0);
  cursor = img2.data();
  NnLogCapture log;
  EXPECT_EQ(binarytensor_load_v2p1(&cursor), nullptr);
  EXPECT_TRUE(log.hasAssert("tensor data inside the record"));

  std::vector<u8> s = kvtest::nn_binary_tensor(0x20 | TENSOR_FLAG_SCRATCH, {4, 40}, {8, 64}, DATATYPE_1BIT);
  BinaryTensor_V2P1* st = reinterpret_cast<BinaryTensor_V2P1*>(s.data());
  EXPECT_EQ(st->byte_size, 0);
  alignas(8) static u8 area[64];
  std::memset(area, 0xFF, sizeof area);
  cursor = area + 4;
  EXPECT_EQ(binarytensor_set_buffer_v2p1(st, &cursor, 35), 1);  // 4 bytes skipped, 32 needed
  EXPECT_EQ(st->data, nullptr);
  EXPECT_EQ(binarytensor_set_buffer_v2p1(st, &cursor, 36), 0);
  EXPECT_EQ(st->data, area + 8);
  EXPECT_EQ(st->byte_size, 32);
  EXPECT_EQ(cursor, area + 40);
  binarytensor_set_zero_v2p1(st);
  for (int i = 8; i < 40; ++i) EXPECT_EQ(area[i], 0);
  EXPECT_EQ(area[40], 0xFF);

  const i32 other[2] = {32, 1};
  binarytensor_copy_data_v2p1(st, bits, other);
  EXPECT_TRUE(log.hasAssert("tensor->strides[d] == src_strides[d]"));
  EXPECT_EQ(std::memcmp(area + 8, bits, 32), 0);
}

}  // namespace

// What a layer accepts as memory to walk: the description must span its own elements, and its
// dims must multiply out to num_elems without wrapping.
TEST(NnTensorCovers, DescriptionsThatFoldOrWrapAreRefused) {
  struct Case {
    const char* what;
    std::vector<i32> dims, strides;
    i32 num_elems;
    bool ok;
  };
  const Case cases[] = {
      {"dense", {3, 4}, {16, 4}, 12, true},
      {"padded rows", {3, 4}, {20, 4}, 12, true},
      {"folded rows", {3, 4}, {0, 4}, 12, false},
      {"folded everything", {1 << 15, 1 << 15}, {0, 0}, 1 << 30, false},
      {"wrapped product", {65536, 65536, 65536, 65536, 65536}, {0, 0, 0, 0, 4}, 0, false},
      {"wrapped to one", {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff}, {0, 0, 0, 0, 0}, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<float> data(64, 0.0f);
    Tensor_V2P1 t{};
    t.ndim = static_cast<i32>(c.dims.size());
    for (i32 d = 0; d < t.ndim; ++d) {
      t.dims[d] = c.dims[static_cast<size_t>(d)];
      t.strides[d] = c.strides[static_cast<size_t>(d)];
    }
    t.num_elems = c.num_elems;
    t.elem_size = 4;
    t.data_type = DATATYPE_FLOAT32;
    t.data = data.data();
    EXPECT_EQ(nn_layer::covers(&t, 4, true), c.ok) << c.what;
    EXPECT_EQ(nn_layer::float_covers(&t, 4, true), c.ok) << c.what;
  }
}
