/*
 * Makes tensor and layer records and lays them out as one network image. write() appends
 * everything in a single pass and notes the offset of each piece, and the NnImage setters use
 * those offsets to patch lists and padding afterwards. NnPlacedImage then copies finished bytes to
 * an address with a chosen alignment, with the bytes around them poisoned when the address
 * sanitizer is on.
 */
#include "support/nn_image_writer.h"

#include <cstdlib>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature and GCC through __SANITIZE_ADDRESS__, so both
// are asked.
#define KVTEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KVTEST_ASAN 1
#endif
#ifdef KVTEST_ASAN
#include <sanitizer/asan_interface.h>
#define KVTEST_POISON(p, n) __asan_poison_memory_region((p), (n))
#define KVTEST_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define KVTEST_POISON(p, n) ((void)(p), (void)(n))
#define KVTEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace kvtest {

namespace {

void append_zeros(std::vector<u8>& out, size_t n) { out.insert(out.end(), n, 0); }

// Pads the whole buffer, not the last item: 13 bytes get 3 zeros, and the outer % 8 keeps 16 bytes
// at 16.
void pad8(std::vector<u8>& out) { append_zeros(out, (8 - out.size() % 8) % 8); }

template <class T>
void append(std::vector<u8>& out, T v) {
  // Copying bytes into the grown buffer works at any offset, aligned or not.
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

void append_name(std::vector<u8>& out, const std::string& name) {
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  pad8(out);
}

// An int32 list and the pointer list beside it.
NnImageLayout::Refs append_refs(std::vector<u8>& out, const std::vector<i32>& indices) {
  NnImageLayout::Refs refs;
  // Both lists start with a count and a zero word. From an aligned offset, three indexes take 8 +
  // 12 = 20 bytes, padded to 24, and the pointer list takes 8 + 24 = 32, its slots left zero.
  refs.indices = out.size();
  append<i32>(out, static_cast<i32>(indices.size()));
  append<i32>(out, 0);
  for (i32 v : indices) append<i32>(out, v);
  pad8(out);
  refs.list = out.size();
  append<i32>(out, static_cast<i32>(indices.size()));
  append<i32>(out, 0);
  append_zeros(out, 8 * indices.size());
  return refs;
}

}  // namespace

std::vector<u8> nn_dense_tensor(u32 flags, const std::vector<i32>& dims, i32 data_type, const void* data,
                                const i32* src_strides) {
  const i32 ndim = static_cast<i32>(dims.size());
  // The first call, without a buffer, only yields the size; the second one fills a record of that
  // size. A size of 0 means the shape was refused.
  const u32 size = tensor_new_v2p1(nullptr, 0, flags, ndim, dims.data(), src_strides, data_type, data);
  if (size == 0) throw std::invalid_argument("tensor shape refused");
  std::vector<u8> record(size);
  tensor_new_v2p1(record.data(), static_cast<i32>(size), flags, ndim, dims.data(), src_strides, data_type, data);
  return record;
}

std::vector<u8> nn_binary_tensor(u32 flags, const std::vector<i32>& dims, const std::vector<i32>& aligns, i32 data_type,
                                 const void* data) {
  // A binary flag given by the caller stays; otherwise the data type picks it.
  if (!(flags & TENSOR_FLAG_BINARY_TENSOR)) flags |= data_type == DATATYPE_2BIT ? 0x40u : 0x20u;
  const u32 ndim = static_cast<u32>(dims.size());
  const u32 size = binarytensor_new_v2p1(nullptr, 0, flags, ndim, dims.data(), aligns.data(), data_type, data);
  if (size == 0) throw std::invalid_argument("binary tensor shape refused");
  std::vector<u8> record(size);
  binarytensor_new_v2p1(record.data(), size, flags, ndim, dims.data(), aligns.data(), data_type, data);
  return record;
}

std::vector<u8> nn_layer_record(u32 type, u32 flags, u64 size) {
  std::vector<u8> record(size, 0);
  layer_new_v2p1(record.data(), &size, flags, type, 0);
  return record;
}

i32 NnImageWriter::addTensor(const std::string& name, std::vector<u8> record) {
  // The returned index is the position in the list, which is what layer inputs and outputs and the
  // network's own lists refer to.
  tensors_.push_back({name, std::move(record)});
  return static_cast<i32>(tensors_.size() - 1);
}

i32 NnImageWriter::addLayer(const std::string& name, std::vector<u8> record, std::vector<i32> inputs,
                            std::vector<i32> outputs) {
  layers_.push_back({name, std::move(record), std::move(inputs), std::move(outputs)});
  return static_cast<i32>(layers_.size() - 1);
}

NnImage NnImageWriter::write() const {
  NnImage image;
  std::vector<u8>& out = image.bytes;
  NnImageLayout& lay = image.layout;
  // Only room for now: the header needs the total size, so it is copied in at the end.
  append_zeros(out, sizeof(Network_V2P1));

  lay.tensor_list = out.size();
  append<i32>(out, static_cast<i32>(tensors_.size()));
  append<i32>(out, 0);
  append_zeros(out, sizeof(TensorInfo_V2P1) * tensors_.size());
  for (const Tensor& t : tensors_) {
    lay.tensor_names.push_back(out.size());
    append_name(out, t.name);
    lay.tensor_records.push_back(out.size());
    out.insert(out.end(), t.record.begin(), t.record.end());
    pad8(out);
  }
  lay.inputs = append_refs(out, inputs_);
  lay.outputs = append_refs(out, outputs_);

  lay.layer_table = out.size();
  append<i32>(out, static_cast<i32>(layers_.size()));
  append<i32>(out, 0);
  append_zeros(out, sizeof(LayerInfo_V2P1) * layers_.size());
  for (const Layer& l : layers_) {
    NnImageLayout::Layer entry;
    entry.name = out.size();
    append_name(out, l.name);
    entry.inputs = append_refs(out, l.inputs);
    entry.outputs = append_refs(out, l.outputs);
    entry.record = out.size();
    out.insert(out.end(), l.record.begin(), l.record.end());
    pad8(out);
    lay.layers.push_back(entry);
  }
  // The offset is noted even when no scratch bytes follow; it then equals the trailing offset.
  // With host scratch the header still states the size, but the image holds none of it.
  lay.scratch = out.size();
  if (!host_scratch_ && scratch_size_ > 0) append_zeros(out, static_cast<size_t>(scratch_size_));
  lay.trailing = out.size();
  if (trailing_size_ > 0) append_zeros(out, static_cast<size_t>(trailing_size_));
  lay.end = out.size();

  Network_V2P1 header{};
  header.startcode = NETWORK_START_CODE;
  // Counts scratch held in the image and trailing bytes as well.
  header.total_size = static_cast<i32>(out.size());
  header.version = NETWORK_VERSION;
  header.flags = flags_ | (host_scratch_ ? NETWORK_FLAG_HOST_SCRATCH : 0u);
  header.trailing_size = trailing_size_;
  header.plan_mode = plan_mode_;
  header.scratch_size = scratch_size_;
  std::memcpy(out.data(), &header, sizeof header);
  return image;
}

namespace {

size_t refs_offset(const NnImageLayout& lay, int layer, bool output, bool list) {
  // A negative layer number stands for the network's own inputs and outputs.
  const NnImageLayout::Refs& r = layer < 0 ? (output ? lay.outputs : lay.inputs)
                                           : (output ? lay.layers[layer].outputs : lay.layers[layer].inputs);
  return list ? r.list : r.indices;
}

}  // namespace

void NnImage::setIndex(int layer, bool output, int slot, i32 value) {
  // Skips the count and the zero word, so slot 2 lies 16 bytes into the list. The slot is not
  // compared with the count.
  put<i32>(refs_offset(layout, layer, output, false) + 8 + 4 * static_cast<size_t>(slot), value);
}

// The pointer list has its own count, which stays as it was, so a test can make the two disagree.
void NnImage::setIndexCount(int layer, bool output, i32 count) { put<i32>(refs_offset(layout, layer, output, false), count); }

void NnImage::setPointerListCount(int layer, bool output, i32 count) {
  put<i32>(refs_offset(layout, layer, output, true), count);
}

// Overwrites spare words, name padding, the info tables, the pointer slots and the end of each
// layer's base record, but no count or index. The list lengths are read back from the image, so
// this has to run before a setter changes a count.
void NnImage::fillPadding(u8 byte) {
  auto fill = [&](size_t at, size_t n) { std::memset(bytes.data() + at, byte, n); };
  auto fill_name = [&](size_t at) {
    const size_t len = std::strlen(reinterpret_cast<const char*>(bytes.data() + at)) + 1;
    // Works from the name's length, so it takes names to start at a multiple of 8: 6 bytes with
    // the terminator leave 2 to fill, 8 leave none.
    fill(at + len, (8 - len % 8) % 8);
  };
  auto fill_refs = [&](const NnImageLayout::Refs& r) {
    const i32 n = get<i32>(r.indices);
    fill(r.indices + 4, 4);
    // An odd number of 4-byte indexes leaves 4 bytes of padding, an even number none.
    fill(r.indices + 8 + 4 * static_cast<size_t>(n), (n % 2) ? 4 : 0);
    fill(r.list + 4, 4);
    fill(r.list + 8, 8 * static_cast<size_t>(get<i32>(r.list)));
  };
  fill(offsetof(Network_V2P1, reserved), sizeof(Network_V2P1) - offsetof(Network_V2P1, reserved));
  fill(layout.tensor_list + 4, 4 + sizeof(TensorInfo_V2P1) * layout.tensor_names.size());
  for (size_t n : layout.tensor_names) fill_name(n);
  fill_refs(layout.inputs);
  fill_refs(layout.outputs);
  fill(layout.layer_table + 4, 4 + sizeof(LayerInfo_V2P1) * layout.layers.size());
  for (const NnImageLayout::Layer& l : layout.layers) {
    fill_name(l.name);
    fill_refs(l.inputs);
    fill_refs(l.outputs);
    fill(l.record + offsetof(Layer_V2P1, prev), sizeof(Layer_V2P1) - offsetof(Layer_V2P1, prev));
  }
}

NnPlacedImage::NnPlacedImage(const std::vector<u8>& bytes, size_t phase)
    : NnPlacedImage(bytes.data(), bytes.size(), phase) {}

NnPlacedImage::NnPlacedImage(const u8* bytes, size_t size, size_t phase) : size_(size) {
  if (phase % 8 != 0 || phase >= 128) throw std::invalid_argument("phase must be a multiple of 8 below 128");
  // 128 bytes lie before the image plus the phase, which is at most 120, so at least 8 remain
  // behind it.
  block_size_ = size + 256;
  // aligned_alloc wants a multiple of the alignment: an image of 100 bytes needs 356, rounded up
  // to 384.
  block_ = static_cast<u8*>(std::aligned_alloc(128, (block_size_ + 127) / 128 * 128));
  if (!block_) throw std::bad_alloc();
  start_ = block_ + 128 + phase;
  if (size) std::memcpy(start_, bytes, size);
  // Bytes around the image are off limits.
  KVTEST_POISON(block_, static_cast<size_t>(start_ - block_));
  // For phase 8 this closes 120 bytes behind the image, after the 136 in front of it.
  KVTEST_POISON(start_ + size_, block_size_ - size_ - static_cast<size_t>(start_ - block_));
}

NnPlacedImage::~NnPlacedImage() {
  // The region is opened again before it goes back to the allocator, so the manual poison does not
  // outlive the image.
  KVTEST_UNPOISON(block_, block_size_);
  std::free(block_);
}

}  // namespace kvtest
