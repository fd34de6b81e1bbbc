// Binary tensor records (1 or 2 bits per element, strides and alignments in bits).
#include <cmath>
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/engine/tensor_internal.h"

namespace {

constexpr i32 kBinaryHeader = static_cast<i32>(sizeof(BinaryTensor_V2P1));

// Smallest multiple of m that is not below v, for v >= 0 and m >= 1: round_up(13, 8) is 20 / 8 * 8
// = 16. An m of 0 would divide by zero, so callers rule it out first.
inline i64 round_up(i64 v, i64 m) { return (v + m - 1) / m * m; }

// Bit strides from the last dimension outwards: 0 done, 1 stopped at an alignment below 1,
// 2 stopped because an extent no longer fits in 32 bits.
i32 bit_strides(const i32* dims, const i32* aligns, i32 ndim, i32* strides) {
  i64 running = 1;
  for (i32 d = ndim - 1; d >= 0; --d) {
    // Written before the alignment check, so a stop at dimension d still leaves strides[d] set and
    // the strides outside it untouched. Dims {3, 10} with aligns {8, 32}: strides[1] = 1, running
    // becomes 32, strides[0] = 32, and running ends at 96.
    strides[d] = static_cast<i32>(running);
    if (aligns[d] < 1) return 1;
    running = round_up(running * (dims[d] > 0 ? dims[d] : 0), aligns[d]);
    // Checking at each step keeps the next product inside 64 bits (both factors fit in 32) and
    // makes the cast to i32 above lossless.
    if (running > INT32_MAX) return 2;
  }
  return 0;
}

// Levels, thresholds and scale of a b-bit tensor.
void fill_levels(BinaryTensor_V2P1* t, i32 bits) {
  const i32 n = 1 << bits;
  // The levels are the centres of n equal slices of [-1, 1]: -0.5 and 0.5 for 1 bit; -0.75, -0.25,
  // 0.25 and 0.75 for 2 bits. The thresholds are the midpoints between neighbours: 0 for 1 bit;
  // -0.5, 0 and 0.5 for 2 bits.
  for (i32 j = 0; j < n; ++j) t->levels[j] = static_cast<float>(-1.0 + (2.0 * j + 1.0) / n);
  for (i32 j = 0; j + 1 < n; ++j) t->thresholds[j] = 0.5f * (t->levels[j] + t->levels[j + 1]);
  // 1 bit gives sqrt(3 * 4/3) = 2; 2 bits give sqrt(3 * 16/15), about 1.79.
  t->scale = static_cast<float>(std::sqrt(3.0 * (1.0 + 1.0 / ((1 << (2 * bits)) - 1.0))));
}

}  // namespace

i64 nn_binary_byte_size(const BinaryTensor_V2P1* t) {
  // Works from dims and strides, not from the stored byte_size. Each row of dimension 0 takes
  // whole bytes: 3 rows with a stride of 12 bits count as 3 * 16 / 8 = 6 bytes.
  return static_cast<i64>(t->dims[0]) * round_up(t->strides[0], 8) / 8;
}

BinaryTensor_V2P1* nn_load_binary_tensor(u8** cursor, const u8* end) {
  if (!cursor || !*cursor) return nullptr;
  u8* const p = *cursor;
  // A null end means that the caller knows no bound, and this test is skipped. With a bound, the
  // header must fit before its fields are read.
  if (end && (p > end || end - p < kBinaryHeader)) {
    nn_log_assert_failed("sizeof(*tensor) <= buffer_end - buffer");
    return nullptr;
  }
  if (!nn_check_record(p, end, kBinaryHeader)) return nullptr;
  BinaryTensor_V2P1* t = reinterpret_cast<BinaryTensor_V2P1*>(p);
  if (!nn_check_shape(reinterpret_cast<Tensor_V2P1*>(t))) return nullptr;
  // A scratch record carries no elements; binarytensor_set_buffer_v2p1 can give it memory later.
  if (t->flags & TENSOR_FLAG_SCRATCH) {
    t->data = nullptr;
  } else {
    const i64 extent = nn_tensor_extent(reinterpret_cast<Tensor_V2P1*>(t));
    // The strides and byte_size are separate fields of the record and may disagree. The larger of
    // the two must fit, since other code walks the strides while the zeroing and copying below go
    // by byte_size.
    const i64 bytes = extent > t->byte_size ? extent : t->byte_size;
    if (!nn_check(t->padding_size >= 0 && t->byte_size >= 0 && bytes <= t->size - kBinaryHeader - t->padding_size,
                  "tensor data inside the record"))
      return nullptr;
    // The elements are used in place, so the image must outlive the tensor.
    t->data = p + kBinaryHeader + t->padding_size;
  }
  t->new_rows = 0;
  *cursor = p + t->size;
  return t;
}

extern "C" {

// Returns the bytes the record needs, or 0 when the arguments are refused. A null or short buffer
// gets the same answer as a successful write, so the caller must compare the result with
// buffer_len to know whether the record was written.
u32 binarytensor_new_v2p1(void* buffer, u32 buffer_len, u32 flags, u32 ndim, const i32* dims, const i32* aligns,
                          i32 data_type, const void* data) {
  nn_note((flags & TENSOR_FLAG_BINARY_TENSOR) != 0, "flags & TENSOR_FLAG_BINARY_TENSOR");
  const bool scratch = (flags & TENSOR_FLAG_SCRATCH) != 0;
  if (scratch && buffer_len < static_cast<u32>(kBinaryHeader)) return static_cast<u32>(kBinaryHeader);
  if (!nn_check(ndim > 0, "ndim > 0") || !nn_check(ndim <= MAX_NDIM, "ndim <= MAX_NDIM") || !dims || !aligns)
    return 0;
  const i32 n = static_cast<i32>(ndim);
  const i32 bits = data_type == DATATYPE_1BIT ? 1 : data_type == DATATYPE_2BIT ? 2 : 0;
  if (!nn_check(bits != 0, "0")) return 0;
  for (i32 d = 0; d < n; ++d)
    if (dims[d] < 0) return 0;
  i32 strides[MAX_NDIM] = {0, 0, 0, 0, 0};
  if (bit_strides(dims, aligns, n, strides) == 2) return 0;
  const i64 num = dims_size_v2p1(n, dims);
  const i64 byte_size = scratch ? 0 : static_cast<i64>(dims[0]) * round_up(strides[0], 8) / 8;
  // Whole 8-byte words of data keep the record after this one aligned, which the image loader
  // insists on: 10 data bytes take up 16.
  const i64 required = kBinaryHeader + round_up(byte_size, 8);
  // Both values are stored in 32-bit fields of the record.
  if (num > INT32_MAX || required > INT32_MAX) return 0;
  if (!buffer) return static_cast<u32>(required);
  if (!nn_check(buffer_len >= required, "buffer_len >= total")) return static_cast<u32>(required);

  // Clears the data area too, so a tensor built without `data` starts as zero bits. The data
  // pointer stays null until the record is loaded.
  std::memset(buffer, 0, static_cast<size_t>(required));
  BinaryTensor_V2P1* t = static_cast<BinaryTensor_V2P1*>(buffer);
  t->size = static_cast<i32>(required);
  t->flags = flags;
  t->ndim = n;
  t->num_elems = static_cast<i32>(num);
  t->elem_size = 1;
  t->data_type = data_type;
  for (i32 d = 0; d < n; ++d) {
    t->dims[d] = dims[d];
    t->strides[d] = strides[d];
    t->aligns[d] = aligns[d];
  }
  fill_levels(t, bits);
  t->byte_size = static_cast<i32>(byte_size);
  // A plain byte copy: `data` must already be packed with the strides computed above and hold
  // byte_size bytes.
  if (data && byte_size > 0) std::memcpy(static_cast<u8*>(buffer) + kBinaryHeader, data, static_cast<size_t>(byte_size));
  return static_cast<u32>(required);
}

// Answers 1 when the walk stopped early. The 0 for missing arguments also means that nothing was
// written to strides.
i32 binarytensor_calculate_strides_v2p1(const i32* dims, const i32* aligns, u32 ndim, i32* strides) {
  if (ndim < 1 || !dims || !aligns || !strides) return 0;
  const i32 n = ndim > MAX_NDIM ? MAX_NDIM : static_cast<i32>(ndim);
  return bit_strides(dims, aligns, n, strides) == 0 ? 0 : 1;
}

BinaryTensor_V2P1* binarytensor_load_v2p1(u8** cursor) { return nn_load_binary_tensor(cursor, nullptr); }

i32 binarytensor_set_buffer_v2p1(BinaryTensor_V2P1* t, u8** cursor, i32 available) {
  if (!t || !cursor) return 1;
  u8* at = nn_align_up(*cursor, 8);
  const i64 byte_size = nn_binary_byte_size(t);
  const i64 needed = nn_tensor_extent(reinterpret_cast<Tensor_V2P1*>(t));
  // Bytes lost to alignment count against the room: a cursor 3 bytes short of a multiple of 8 with
  // 100 available leaves 97 for the tensor.
  const i64 skipped = static_cast<i64>(reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(*cursor));
  if (byte_size < 0 || byte_size > INT32_MAX) return 1;
  t->byte_size = static_cast<i32>(byte_size);
  if (!*cursor || needed < 0 || needed > static_cast<i64>(available) - skipped) return 1;
  t->data = at;
  *cursor = at + needed;
  return 0;
}

void binarytensor_set_zero_v2p1(BinaryTensor_V2P1* t) {
  if (t && t->data && t->byte_size > 0) std::memset(t->data, 0, static_cast<size_t>(t->byte_size));
}

i64 binarytensor_size_v2p1(const BinaryTensor_V2P1* t) { return nn_binary_byte_size(t); }

void binarytensor_copy_data_v2p1(BinaryTensor_V2P1* t, const void* src, const i32* src_strides) {
  if (!t) return;
  const i32 ndim = t->ndim < MAX_NDIM ? t->ndim : MAX_NDIM;
  // Differing strides do not stop the copy, and no layout is converted: src must hold byte_size
  // bytes laid out as in t.
  if (src_strides)
    for (i32 d = 0; d < ndim; ++d) nn_note(t->strides[d] == src_strides[d], "tensor->strides[d] == src_strides[d]");
  if (t->data && src && t->byte_size > 0) std::memcpy(t->data, src, static_cast<size_t>(t->byte_size));
}

// Describes the bit tensor as a tensor of bytes: the leading dimensions keep their padded extents,
// the last byte-aligned one becomes a byte count, and those inside it become 1. Dims {2, 3, 10}
// with aligns {8, 8, 1}: a = 2, the strides are {32, 10, 1}, and the result is {2, 32 / 8, 1} =
// {2, 4, 1}.
i32 binarytensor_calculate_byte_dims_v2p1(const i32* dims, const i32* aligns, u32 ndim, i32* byte_dims) {
  if (ndim < 1 || !dims || !aligns || !byte_dims) return 0;
  const i32 n = ndim > MAX_NDIM ? MAX_NDIM : static_cast<i32>(ndim);
  i32 a = 0;
  while (a < n && aligns[a] != 0 && aligns[a] % 8 == 0) ++a;
  // A zero alignment ends the scan and makes all n dimensions count as byte-aligned.
  if (a < n && aligns[a] == 0) a = n;
  nn_note(a >= 2, "aligned_ndim >= 2");
  i64 stride[MAX_NDIM] = {0, 0, 0, 0, 0};
  i64 padded[MAX_NDIM] = {0, 0, 0, 0, 0};
  i64 running = 1;
  for (i32 d = n - 1; d >= 0; --d) {
    stride[d] = running;
    const i64 rounded = round_up(running * dims[d], aligns[d] > 0 ? aligns[d] : 1);
    // The extent with its alignment padding, in units of the inner block: 10 single bits aligned
    // to 32 give 32. An inner block of zero size would divide by zero.
    padded[d] = running > 0 ? rounded / running : 0;
    // Hostile dims only need to stay free of overflow, not meaningful.
    running = rounded > INT32_MAX ? INT32_MAX : rounded < -INT32_MAX ? -INT32_MAX : rounded;
  }
  for (i32 i = 0; i < n; ++i) byte_dims[i] = 1;
  if (a < 2) {
    // No byte-aligned inner block: the whole tensor as one row of bytes.
    byte_dims[0] = static_cast<i32>(running / 8);
    return 0;
  }
  for (i32 i = 0; i < a - 1; ++i) byte_dims[i] = static_cast<i32>(padded[i]);
  // The stride of dimension a - 2 is the padded size in bits of one block of dimension a - 1. The
  // return above guarantees a >= 2 here.
  byte_dims[a - 1] = static_cast<i32>(stride[a - 2] / 8);
  return 0;
}

i32 binarytensor_set_dimension_v2p1(BinaryTensor_V2P1* t, i32 ndim, const i32* dims, const i32* strides) {
  return nn_set_dimension(t, ndim, dims, strides);
}

void expand_binarytensor_strides_v2p1(const BinaryTensor_V2P1* t, i32 n, i32* out) { nn_expand_strides(t, n, out); }

void binarytensor_init_v2p1(BinaryTensor_V2P1* t) {
  if (t) t->new_rows = 0;
}

}  // extern "C"
