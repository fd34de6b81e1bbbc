// Dense tensor records: builder, in-place reader, memory assignment, shape helpers, tensor lists.
#include <cstring>

#include "nn/engine/nn_log.h"
#include "nn/engine/nn_v2p1.h"
#include "nn/engine/tensor_internal.h"

namespace {

// Builds, loads and reshapes dense tensor records that live inside caller-owned buffers. A record
// is a header, optional padding and the element data, with the total size rounded up to 8 bytes.
// tensor_new_v2p1 measures or writes one, and nn_load_tensor later checks it in place, sets its
// data pointer and steps the cursor past it. Scratch records carry no data, so
// tensor_set_buffer_v2p1 must give them storage after loading. Strides are in bytes throughout,
// and nn_tensor_extent turns a shape into the bytes that both the loader and the storage step
// require.
constexpr i32 kDenseHeader = static_cast<i32>(sizeof(Tensor_V2P1));

// Element size of a data type; a refused or unknown type logs "0" and counts as 0 bytes.
i32 element_size(i32 data_type) {
  switch (data_type) {
    case DATATYPE_UINT8:
    case DATATYPE_INT8: return 1;
    case DATATYPE_UINT16:
    case DATATYPE_INT16:
    case DATATYPE_FLOAT16: return 2;
    case DATATYPE_FLOAT32:
    case DATATYPE_INT32:
    case DATATYPE_UINT32: return 4;
    case DATATYPE_INT64:
    case DATATYPE_DOUBLE:
    case DATATYPE_UINT64: return 8;
    default: nn_log_assert_failed("0"); return 0;
  }
}

// Copies one element of `n` bytes; fixed sizes become single moves.
template <int N>
inline void copy_elements(u8* dst, i64 dst_step, const u8* src, i64 src_step, i64 count) {
  for (i64 i = 0; i < count; ++i) std::memcpy(dst + i * dst_step, src + i * src_step, N);
}

void copy_row(u8* dst, i64 dst_step, const u8* src, i64 src_step, i64 count, i32 elem) {
  // Only when both sides are packed can the row go as one block; a gap on either side forces
  // element-by-element copying.
  if (dst_step == elem && src_step == elem) {
    std::memcpy(dst, src, static_cast<size_t>(count * elem));
    return;
  }
  switch (elem) {
    case 1: copy_elements<1>(dst, dst_step, src, src_step, count); break;
    case 2: copy_elements<2>(dst, dst_step, src, src_step, count); break;
    case 4: copy_elements<4>(dst, dst_step, src, src_step, count); break;
    case 8: copy_elements<8>(dst, dst_step, src, src_step, count); break;
    default:
      for (i64 i = 0; i < count; ++i) std::memcpy(dst + i * dst_step, src + i * src_step, static_cast<size_t>(elem));
  }
}

}  // namespace

void nn_copy_strided(u8* dst, const i32* dst_strides, const u8* src, const i32* src_strides, i32 ndim,
                     const i32* dims, i32 elem) {
  if (ndim < 1 || ndim > MAX_NDIM || elem <= 0) return;
  // An empty dimension has to leave here, because the loop below copies a row before it tests any
  // index.
  for (i32 d = 0; d < ndim; ++d)
    if (dims[d] <= 0) return;
  // Odometer over every dimension but the last; the last one is one row copy.
  i32 index[MAX_NDIM] = {0, 0, 0, 0, 0};
  const i32 last = ndim - 1;
  for (;;) {
    i64 doff = 0, soff = 0;
    for (i32 d = 0; d < last; ++d) {
      doff += static_cast<i64>(index[d]) * dst_strides[d];
      soff += static_cast<i64>(index[d]) * src_strides[d];
    }
    copy_row(dst + doff, dst_strides[last], src + soff, src_strides[last], dims[last], elem);
    // Carries like an odometer: with dims {2,3,4} the index runs (0,0), (0,1), (0,2), (1,0) and so
    // on, giving six row copies of four elements. A one-dimensional copy starts with d = -1 and
    // ends after its single row.
    i32 d = last - 1;
    while (d >= 0 && ++index[d] == dims[d]) index[d--] = 0;
    if (d < 0) return;
  }
}

// Walks from the innermost dimension outward: dims {2,3,4} with 4-byte elements give strides
// {48,16,4}. The caller must have checked ndim, and strides is written only on success.
bool nn_dense_strides(i32 ndim, const i32* dims, i32 elem_size, i32* strides) {
  if (elem_size < 0) return false;
  i64 running = elem_size;
  i32 out[MAX_NDIM] = {0, 0, 0, 0, 0};
  for (i32 d = ndim - 1; d >= 0; --d) {
    if (running > INT32_MAX) return false;  // a stride fits 32 bits: the next product fits 64
    out[d] = static_cast<i32>(running);
    // A zero dimension makes the strides outside it zero: {2,0,4} with 4-byte elements gives
    // {0,16,4}.
    running *= dims[d] > 0 ? dims[d] : 0;
  }
  std::memcpy(strides, out, sizeof(i32) * static_cast<size_t>(ndim));
  return true;
}

// Returns the larger of the reach to the end of the last element and dims[0] * strides[0], or -1
// for an unusable shape. For 4-byte elements, dims {2,3} and strides {16,4}, the reach is 4 + 16 +
// 8 = 28 and the outer product is 32, so the extent is 32.
i64 nn_tensor_extent(const Tensor_V2P1* t) {
  if (!t || t->ndim < 1 || t->ndim > MAX_NDIM) return -1;
  const bool binary = nn_is_binary(t);
  const i64 unit = binary ? 1 : t->elem_size;  // bits for a binary record, bytes for a dense one
  if (unit < 0) return -1;
  // Each product can approach 2^62, so five of them could overflow a 64-bit sum.
  __int128 span = unit;
  bool empty = false;
  for (i32 d = 0; d < t->ndim; ++d) {
    if (t->dims[d] < 0 || t->strides[d] < 0) return -1;
    if (t->dims[d] == 0) empty = true;
    span += static_cast<__int128>(t->dims[d] - 1) * t->strides[d];
  }
  // A zero dimension contributed -1 times its stride above, so the sum means nothing for an empty
  // tensor.
  if (empty) span = 0;
  __int128 whole;
  if (binary) {
    whole = nn_binary_byte_size(reinterpret_cast<const BinaryTensor_V2P1*>(t));
    // The reach of a binary record is counted in bits until here; 9 bits round up to 2 bytes.
    span = (span + 7) / 8;
  } else {
    whole = static_cast<__int128>(t->dims[0]) * t->strides[0];
  }
  const __int128 extent = span > whole ? span : whole;
  return extent > INT64_MAX ? INT64_MAX : static_cast<i64>(extent);
}

bool nn_tensor_holds(const Tensor_V2P1* t, i64 bytes) {
  if (!t || !nn_tensor_data(t) || bytes < 0) return false;
  const i64 extent = nn_tensor_extent(t);
  return extent >= 0 && extent >= bytes;
}

bool nn_check_shape(const Tensor_V2P1* t) {
  if (!nn_check(t->ndim > 0, "tensor->ndim > 0")) return false;
  if (!nn_check(t->ndim <= MAX_NDIM, "tensor->ndim <= MAX_NDIM")) return false;
  for (i32 d = 0; d < t->ndim; ++d) {
    if (!nn_check(t->dims[d] >= 0, "(tensor->dims[0] > 0) || (tensor->num_elems==0 && tensor->dims[0] == 0)"))
      return false;
  }
  // The product is taken only after ndim is known to be in range, since dims_size_v2p1 clamps
  // larger values instead of refusing them.
  if (!nn_check(t->num_elems == dims_size_v2p1(t->ndim, t->dims),
                "tensor->num_elems == dims_size_v2p1(tensor->ndim, tensor->dims)"))
    return false;
  return nn_check(nn_tensor_extent(t) >= 0, "tensor->strides[d] >= 0");
}

bool nn_check_record(const u8* p, const u8* end, i32 header) {
  // Alignment is tested before the size field is read through the pointer. With an end given, the
  // caller must already know that a whole header fits.
  if (!nn_check(IS_ALIGNED(p, 8), "IS_ALIGNED(*buffer_double_ptr, 8)")) return false;
  const i32 size = reinterpret_cast<const Tensor_V2P1*>(p)->size;
  if (!nn_check(size >= header && IS_ALIGNED(size, 8), "tensor->size >= sizeof(*tensor) && IS_ALIGNED(tensor->size, 8)"))
    return false;
  return !end || nn_check(size <= end - p, "tensor->size <= buffer_end - buffer");
}

// Edits the record in place and moves the cursor only on success, so a refused record leaves the
// cursor at its start.
Tensor_V2P1* nn_load_tensor(u8** cursor, const u8* end) {
  if (!cursor || !*cursor) return nullptr;
  u8* const p = *cursor;
  if (end && (p > end || end - p < kDenseHeader)) {
    nn_log_assert_failed("sizeof(*tensor) <= buffer_end - buffer");
    return nullptr;
  }
  if (!nn_check_record(p, end, kDenseHeader)) return nullptr;
  Tensor_V2P1* t = reinterpret_cast<Tensor_V2P1*>(p);
  if (!nn_check_shape(t)) return nullptr;
  // These records hold no element bytes of their own, so the pointer is cleared until storage is
  // assigned.
  if (t->flags & (TENSOR_FLAG_SCRATCH | TENSOR_FLAG_IN_PLACE)) {
    t->data = nullptr;
  } else {
    if (!nn_check(t->padding_size >= 0 && t->shift >= 0 && t->shift <= t->padding_size,
                  "tensor->shift >= 0 && tensor->shift <= tensor->padding_size"))
      return nullptr;
    const i64 extent = nn_tensor_extent(t);
    const i64 stored = static_cast<i64>(t->num_elems) * t->elem_size;
    // Takes the larger of the strided reach and the packed size, so that neither way of walking
    // the data leaves the record.
    const i64 bytes = extent > stored ? extent : stored;
    // The shift says how many bytes before the end of the padding the data begins; zero puts it
    // right after the padding.
    const i64 start = static_cast<i64>(kDenseHeader) + t->padding_size - t->shift;  // offset in the record
    // Compared by subtraction because the extent may be clamped to INT64_MAX, where adding start
    // would overflow.
    if (!nn_check(bytes <= t->size - start, "tensor data inside the record")) return nullptr;
    u8* data = p + start;
    if ((t->flags & TENSOR_FLAG_ALIGN_128) && !IS_ALIGNED(data, 128)) {
      // With 128 bytes of padding a boundary is at most 127 bytes past the header. If it lies 120
      // bytes past, the new shift is 128 - 120 = 8.
      if (!nn_check(t->padding_size >= 128, "tensor->padding_size >= 128")) return nullptr;
      // The one 128-byte boundary inside the padding; the data fits after it because it fitted
      // after the padding.
      u8* target = nn_align_up(p + kDenseHeader, 128);
      // The old and new ranges can overlap, which memmove allows and memcpy does not.
      if (t->flags & TENSOR_FLAG_HAS_DATA) std::memmove(target, data, static_cast<size_t>(bytes));
      data = target;
      // Recording the new position lets a second load at the same address find the data already
      // aligned and skip the move.
      t->shift = static_cast<i32>(p + kDenseHeader + t->padding_size - target);
    }
    t->data = data;
  }
  t->new_rows = 0;
  *cursor = p + t->size;
  return t;
}

extern "C" {

// Returns the record size, or 0 for refused arguments. A null or short buffer also yields the size
// with nothing written, so the caller must compare the result with buffer_len.
u32 tensor_new_v2p1(void* buffer, i32 buffer_len, u32 flags, i32 ndim, const i32* dims, const i32* src_strides,
                    i32 data_type, const void* data) {
  if (!nn_check(ndim > 0, "ndim > 0") || !nn_check(ndim <= MAX_NDIM, "ndim <= MAX_NDIM") || !dims) return 0;
  const bool scratch = (flags & TENSOR_FLAG_SCRATCH) != 0;
  if (scratch && buffer_len >= 0 && buffer_len < kDenseHeader) return static_cast<u32>(kDenseHeader);

  const i64 num = dims_size_v2p1(ndim, dims);
  const i32 elem = element_size(data_type);
  i32 strides[MAX_NDIM] = {0, 0, 0, 0, 0};
  for (i32 d = 0; d < ndim; ++d)
    if (dims[d] < 0) return 0;
  // Negative dims must be gone before this point, because the stride helper treats them as zero
  // rather than refusing them.
  if (num > INT32_MAX || !nn_dense_strides(ndim, dims, elem, strides)) return 0;
  // The padding gives the loader room to slide the data to a 128-byte boundary wherever the buffer
  // lands.
  const i32 padding = (flags & TENSOR_FLAG_ALIGN_128) && !scratch ? 128 : 0;
  // Rounds up to a multiple of 8, so a raw total of 100 becomes 107 / 8 * 8 = 104 and a following
  // record stays aligned.
  const i64 required = scratch ? kDenseHeader : (kDenseHeader + padding + num * elem + 7) / 8 * 8;
  if (required > INT32_MAX) return 0;
  if (!buffer) return static_cast<u32>(required);
  if (!nn_check(buffer_len >= required, "buffer_len>=total")) return static_cast<u32>(required);

  u8* p = static_cast<u8*>(buffer);
  // Clears padding and tail bytes too, leaves shift at 0, and makes the elements zero when no data
  // is passed.
  std::memset(p, 0, static_cast<size_t>(required));
  Tensor_V2P1* t = static_cast<Tensor_V2P1*>(buffer);
  t->size = static_cast<i32>(required);
  t->flags = flags;
  t->ndim = ndim;
  t->num_elems = static_cast<i32>(num);
  t->elem_size = elem;
  t->padding_size = padding;
  t->data_type = data_type;
  t->dequant_mult = 1;
  t->quant_mult = 1;
  for (i32 d = 0; d < ndim; ++d) {
    t->dims[d] = dims[d];
    t->strides[d] = strides[d];
  }
  if (data && !scratch) {
    // The data goes after the full padding, which matches the zero shift; any alignment move is
    // left to the loader.
    u8* dst = p + kDenseHeader + padding;
    bool same = true;
    if (src_strides)
      for (i32 d = 0; d < ndim; ++d) same = same && src_strides[d] == strides[d];
    if (same)
      std::memcpy(dst, data, static_cast<size_t>(num * elem));
    else
      nn_copy_strided(dst, strides, static_cast<const u8*>(data), src_strides, ndim, dims, elem);
  }
  return static_cast<u32>(required);
}

Tensor_V2P1* tensor_load_v2p1(u8** cursor) { return nn_load_tensor(cursor, nullptr); }

void tensor_copy_data_v2p1(Tensor_V2P1* t, const void* src, const i32* src_strides) {
  if (!t || !t->data || !src || !src_strides) return;
  nn_copy_strided(static_cast<u8*>(t->data), t->strides, static_cast<const u8*>(src), src_strides, t->ndim,
                  t->dims, t->elem_size);
}

// Returns 0 on success and 1 on refusal, with tensor and cursor untouched. The alignment gap
// counts against available: a gap of 4 with 20 bytes available leaves room for 16.
i32 tensor_set_buffer_v2p1(Tensor_V2P1* t, u8** cursor, i32 available) {
  if (!t || !cursor) return 1;
  u8* at = nn_align_up(*cursor, (t->flags & TENSOR_FLAG_ALIGN_128) ? 128 : 8);
  const i64 needed = nn_tensor_extent(t);
  const i64 skipped = static_cast<i64>(reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(*cursor));
  if (!*cursor || needed < 0 || needed > static_cast<i64>(available) - skipped) return 1;
  t->data = at;
  // Carries out a zeroing that tensor_set_zero_v2p1 could only note while the tensor had no
  // storage.
  if (t->flags & TENSOR_FLAG_ZERO_PENDING) std::memset(at, 0, static_cast<size_t>(needed));
  *cursor = at + needed;
  return 0;
}

void tensor_set_zero_v2p1(Tensor_V2P1* t) {
  if (!t) return;
  if (nn_is_binary(t)) {
    // A binary record's data pointer and byte count sit elsewhere in its header.
    auto* b = reinterpret_cast<BinaryTensor_V2P1*>(t);
    if (b->data) {
      if (b->byte_size > 0) std::memset(b->data, 0, static_cast<size_t>(b->byte_size));
    } else {
      t->flags |= TENSOR_FLAG_ZERO_PENDING;
    }
    return;
  }
  if (t->data) {
    const i64 bytes = tensor_size_v2p1(t);
    if (bytes > 0) std::memset(t->data, 0, static_cast<size_t>(bytes));
  } else {
    t->flags |= TENSOR_FLAG_ZERO_PENDING;
  }
}

// Counts gaps between rows: dims {2,3} with strides {16,4} give 32 bytes, though six 4-byte
// elements fill only 24.
i64 tensor_size_v2p1(const Tensor_V2P1* t) { return static_cast<i64>(t->dims[0]) * t->strides[0]; }

void tensor_init_v2p1(Tensor_V2P1* t) {
  if (t) t->new_rows = 0;
}

i32 tensor_set_dimension_v2p1(Tensor_V2P1* t, i32 ndim, const i32* dims, const i32* strides) {
  return nn_set_dimension(t, ndim, dims, strides);
}

void tensor_copy_dimension_v2p1(Tensor_V2P1* dst, const Tensor_V2P1* src) {
  if (!dst || !src) return;
  // Byte strides carry over only between equal element sizes. Otherwise null asks for packed ones:
  // a float {2,3} copied to a one-byte tensor gets {3,1}.
  tensor_set_dimension_v2p1(dst, src->ndim, src->dims, dst->elem_size == src->elem_size ? src->strides : nullptr);
}

i32 is_same_dimension_v2p1(const Tensor_V2P1* a, const Tensor_V2P1* b) {
  if (!a || !b || a->ndim != b->ndim || a->num_elems != b->num_elems) return 0;
  const i32 n = a->ndim < MAX_NDIM ? a->ndim : MAX_NDIM;
  for (i32 d = 0; d < n; ++d)
    if (a->dims[d] != b->dims[d]) return 0;
  return 1;
}

i64 dims_size_v2p1(i32 ndim, const i32* dims) {
  // No dimensions give the empty product, 1.
  if (ndim < 1) return 1;
  if (ndim > MAX_NDIM) ndim = MAX_NDIM;
  // Wrapping product: no signed overflow on hostile dims.
  u64 product = 1;
  for (i32 d = 0; d < ndim; ++d) product *= static_cast<u64>(static_cast<i64>(dims[d]));
  return static_cast<i64>(product);
}

// Aligns dimensions from the right and gives stride 0 to missing or size-1 ones, so they repeat:
// dims {3,1} with strides {4,4} and n = 3 give {0,4,0}.
void expand_tensor_strides_v2p1(const Tensor_V2P1* t, i32 n, i32* out) { nn_expand_strides(t, n, out); }

Tensor_V2P1* tensor_info_p_find_v2p1(const TensorInfoP_V2P1* list, const char* name) {
  if (list && name) {
    const size_t n = std::strlen(name);
    for (i32 i = 0; i < list->count; ++i) {
      const TensorInfo_V2P1* e = list->plist[i];
      if (!e || !e->name) continue;
      const size_t len = std::strlen(e->name);
      // Matches a proper suffix, so the stored name needs at least one character before it; the
      // first match in list order wins.
      if (len > n && std::memcmp(e->name + (len - n), name, n) == 0) return e->tensor;
    }
  }
  nn_log_assert_failed("0");
  return nullptr;
}

Tensor_V2P1* tensor_info_p_get_v2p1(const TensorInfoP_V2P1* list, i32 i) {
  if (!list || i < 0 || i >= list->count || !list->plist[i]) return nullptr;
  return list->plist[i]->tensor;
}

Int32List_V2P1* load_int32_list_v2p1(u8** cursor) {
  if (!cursor || !*cursor) return nullptr;
  Int32List_V2P1* list = reinterpret_cast<Int32List_V2P1*>(*cursor);
  // A negative count steps over the 8-byte head alone. Three values take 8 + 12 = 20 bytes,
  // rounded up to 24.
  const i64 count = list->count > 0 ? list->count : 0;
  *cursor += (8 + 4 * count + 7) / 8 * 8;
  return list;
}

}  // extern "C"

Int32List_V2P1* nn_read_int32_list(u8** cursor, const u8* end) {
  if (!cursor || !*cursor || !end || *cursor > end || end - *cursor < 8 || !IS_ALIGNED(*cursor, 8)) return nullptr;
  Int32List_V2P1* list = reinterpret_cast<Int32List_V2P1*>(*cursor);
  if (list->count < 0) return nullptr;
  // Widening count first keeps 4 * count from overflowing before it is compared with the space
  // left.
  const i64 bytes = (8 + 4 * static_cast<i64>(list->count) + 7) / 8 * 8;
  if (bytes > end - *cursor) return nullptr;
  *cursor += bytes;
  return list;
}
