/*
 * Turns a model description into the bytes of a keyword model and the places of its two engine
 * images. Each network, given or made of relu pairs, is wrapped in an engine image with leading
 * room, and the keyword and bounder values are then written into that room. The sectioned forms
 * store these images as parts behind a size table; the fixed-header forms join the detector and
 * bounder images back to back. A stored size can be replaced by a knob without changing the image
 * bytes that follow it.
 */
#include "support/neural_model_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "nn/layers/relu.h"
#include "support/layer_net_v2p1.h"
#include "support/nn_image_writer.h"
#include "support/nri_image_writer.h"

namespace kvtest {
namespace {

void put32(std::vector<u8>& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<u8>& b, size_t at, u16 v) { std::memcpy(b.data() + at, &v, 2); }
// The first `count` elements of v at byte `at` (nothing for none).
template <class T>
void place(std::vector<u8>& b, size_t at, const std::vector<T>& v, size_t count) {
  // Nothing is checked here: v must hold `count` elements and b must already reach past the last
  // byte written.
  if (count) std::memcpy(b.data() + at, v.data(), sizeof(T) * count);
}
size_t align8(size_t v) { return (v + 7) & ~size_t{7}; }

// Relu pairs: input i -> output i, every tensor float (the ports convert).
std::vector<u8> relu_network(const std::vector<u32>& words) {
  NnImageWriter w;
  std::vector<i32> ins, outs;
  for (size_t i = 0; i < words.size(); ++i) {
    const i32 n = static_cast<i32>(words[i]);
    std::vector<float> zeros(words[i], 0.0f);
    ins.push_back(w.addTensor("x" + std::to_string(i),
                              nn_dense_tensor(TENSOR_FLAG_HAS_DATA, {1, n}, DATATYPE_FLOAT32, zeros.data())));
    outs.push_back(w.addTensor("y" + std::to_string(i), nn_dense_tensor(TENSOR_FLAG_SCRATCH, {1, n}, DATATYPE_FLOAT32)));
  }
  // Tensor indexes run in the order of addition, so pair i is tensors 2i and 2i+1: two word counts
  // give ins {0, 2} and outs {1, 3}.
  for (size_t i = 0; i < words.size(); ++i)
    w.addLayer("relu" + std::to_string(i), LayerNet::record(relu_new_v2p1, 0), {ins[i]}, {outs[i]});
  w.setInputs(ins);
  w.setOutputs(outs);
  w.setScratch(4096);
  return w.write().bytes;
}

std::vector<u8> engine_image(const std::vector<u32>& words, size_t leading) {
  NriImageWriter w;
  std::vector<NriPort> ports(words.size(), NriPort{NRI_PORT_I32, 0});
  w.setNetwork(relu_network(words), ports, ports);
  w.setLeading(leading);
  return w.write().bytes;
}

// The given network's engine image, else the relu pass-through one over `words`.
std::vector<u8> engine_image(const std::optional<NeuralNetwork>& net, const std::vector<u32>& words, size_t leading) {
  if (!net) return engine_image(words, leading);
  NriImageWriter w;
  w.setNetwork(net->network, net->inputs, net->outputs);
  w.setLeading(leading);
  return w.write().bytes;
}

bool sectioned(ZadModelForm f) { return f == ZAD_FORM_ZAD5_PMODEL || f == ZAD_FORM_ZAD6_PMODEL; }

// The keyword and bounder sections of a part (zeros when !values).
std::vector<u8> sections(const NeuralModelDesc& d, bool values) {
  const bool g6 = neural_generation(d.form) == 6;
  const u32 n = d.n;
  // Each keyword takes 24 bytes plus three 4-byte control points in the first section, and one
  // 4-byte scale in the second. Two keywords in generation 5 need 52 + 72 = 124 bytes, rounded to
  // 128, and 20 + 8 = 28, rounded to 32.
  const size_t kw = align8((g6 ? 56 : 52) + 36 * size_t{n}), bnd = align8((g6 ? 24 : 20) + 4 * size_t{n});
  std::vector<u8> s(kw + bnd, 0);
  put32(s, 0, ZAD_SECTION_KEYWORD);
  // section_step changes only the stored size; the second section still starts at kw.
  put32(s, 4, d.section_step ? static_cast<u32>(*d.section_step) : static_cast<u32>(kw));
  put32(s, kw, ZAD_SECTION_BOUNDER);
  put32(s, kw + 4, d.section_step ? static_cast<u32>(*d.section_step) : static_cast<u32>(bnd));
  if (!values) return s;
  const std::vector<i32> cp = neural_control_points(d), inv = neural_inv_scales(d);
  put32(s, 12, d.kpps);
  if (g6) {
    put32(s, 16, d.process_blocks);
    put32(s, 20, d.model_channels);
    put32(s, 24, d.min_frames);
    put32(s, 32, n);
  } else {
    put32(s, 16, d.min_frames);
    put16(s, 20, static_cast<u16>(d.Lp));
    put16(s, 22, static_cast<u16>(d.D));
    put32(s, 28, n);
  }
  // The control points follow the 24-byte blocks of all keywords. With two keywords in generation
  // 6 they start at 56 + 48 = 104 and their six values end exactly at 128, so a list longer than 3
  // per keyword would run into the bounder section.
  place(s, (g6 ? 56 : 52) + 24 * n, cp, cp.size());
  put32(s, kw + 12, d.Lb);
  put32(s, kw + 16, d.bnd_offset);
  if (g6) put16(s, kw + 20, static_cast<u16>(d.D));
  place(s, kw + (g6 ? 24 : 20), inv, inv.size());
  return s;
}

// A fixed header of the form (values zero when !values; the stored sizes are set later).
std::vector<u8> fixed_header(const NeuralModelDesc& d, bool values) {
  const bool g6 = d.form == ZAD_FORM_ZAD6_LEGACY;
  std::vector<u8> h(g6 ? ZAD6_LEGACY_HEADER_SIZE : ZAD5_LEGACY_HEADER_SIZE, 0);
  if (g6) put32(h, 0, ZAD6_LEGACY_MAGIC);
  // Without values a generation 6 header still keeps its magic, while a generation 5 one is all
  // zeros at this point.
  if (!values) return h;
  const std::vector<i32> cp = neural_control_points(d), inv = neural_inv_scales(d);
  if (g6) {
    put32(h, 36, d.model_channels);
    put32(h, 40, d.n);
    put32(h, 44, d.Lb);
    put32(h, 48, d.D);
    put32(h, 52, d.bnd_offset);
    put32(h, 56, d.process_blocks);
    put32(h, 96, d.min_frames);
  } else {
    put32(h, 28, d.n);
    put32(h, 36, d.Lb);
    put32(h, 40, d.bnd_offset);
    put32(h, 76, d.min_frames);
  }
  // Eight scales fill bytes 64 to 95, or 44 to 75 in generation 5, right up to min_frames; the cap
  // keeps a longer list from overwriting it. The cap of 24 below is three control points for each
  // of eight keywords.
  place(h, g6 ? 64 : 44, inv, std::min<size_t>(inv.size(), 8));
  place(h, g6 ? 100 : 104, cp, std::min<size_t>(cp.size(), 24));
  return h;
}

}  // namespace

u32 neural_generation(ZadModelForm form) {
  return (form == ZAD_FORM_ZAD6_PMODEL || form == ZAD_FORM_ZAD6_LEGACY) ? 6 : 5;
}

std::vector<i32> neural_control_points(const NeuralModelDesc& d) {
  // A given list is returned as it is, whatever its length; callers copy by its own size, not by
  // n.
  if (!d.control_points.empty()) return d.control_points;
  std::vector<i32> cp;
  for (u32 k = 0; k < d.n; ++k)
    for (i32 j = 1; j <= 3; ++j) cp.push_back(1000 * j + 100 * static_cast<i32>(k));
  return cp;
}

std::vector<i32> neural_inv_scales(const NeuralModelDesc& d) {
  if (!d.inv_scales.empty()) return d.inv_scales;
  std::vector<i32> v;
  for (u32 k = 0; k < d.n; ++k) v.push_back(4096 + static_cast<i32>(k));
  return v;
}

std::vector<u8> NeuralModel::slice(u32 offset, u32 size) const {
  if (offset > bytes.size()) return {};
  // The sum is made in size_t so that a large corrupted size cannot wrap, and the end is clamped:
  // offset 90 and size 50 in 100 bytes give the last 10.
  const size_t end = std::min<size_t>(bytes.size(), size_t{offset} + size);
  return std::vector<u8>(bytes.begin() + offset, bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

NeuralModel build_neural_model(const NeuralModelDesc& d) {
  const bool g6 = neural_generation(d.form) == 6;
  const u32 n = d.n, D = d.D;
  const u32 second = d.second_input_words ? d.second_input_words : (g6 ? D : n * D);
  // A relu pair has as many outputs as inputs, so the width is at least n to leave one output per
  // keyword.
  const u32 bnd_words = d.bounder_words ? d.bounder_words : std::max(g6 ? D : n * D, n);
  NeuralModel m;
  if (sectioned(d.form)) {
    std::vector<u8> sec = sections(d, d.values_in_detector);
    // The engine image starts behind this room, which holds the part's type and section count in
    // its first four bytes and the sections from ZAD_PART_SECTIONS_OFFSET.
    const size_t lead = align8(ZAD_PART_SECTIONS_OFFSET + sec.size());
    std::vector<u8> det = engine_image(d.detector_network, {40, second}, lead);
    put16(det, 0, ZAD_PART_DETECTOR);
    put16(det, 2, static_cast<u16>(d.detector_sections.value_or(2)));
    place(det, ZAD_PART_SECTIONS_OFFSET, sec, sec.size());
    std::vector<u8> bsec = d.values_in_bounder ? sections(d, true) : std::vector<u8>{};
    const size_t blead = align8(ZAD_PART_SECTIONS_OFFSET + bsec.size());
    std::vector<u8> bnd = engine_image(d.bounder_network, std::vector<u32>(d.bounder_pairs, bnd_words), blead);
    put16(bnd, 0, ZAD_PART_BOUNDER);
    put16(bnd, 2, static_cast<u16>(d.values_in_bounder ? 2 : 0));
    place(bnd, ZAD_PART_SECTIONS_OFFSET, bsec, bsec.size());

    // Parts follow each other from H; the header fields are written last, over a part that
    // starts inside them (alignments below 1).
    const i32 N = d.part_count.value_or(static_cast<i16>(d.part_types.size()));
    const i32 A = d.align;
    // The table length follows the claimed count, not the parts written; a negative count is taken
    // as 0 so the cast cannot turn it into a huge size.
    const size_t table_end = ZAD_PMODEL_SIZES_OFFSET + 4 * static_cast<size_t>(std::max(N, 0));
    // Rounds up by division, so an align that is no power of two works too: a table end of 20
    // gives 24 for align 8 and 21 for align 7. Zero or less puts the parts at byte 0.
    const size_t H = A <= 0 ? 0 : (table_end + static_cast<size_t>(A) - 1) / static_cast<size_t>(A) * static_cast<size_t>(A);
    std::vector<u8> body;
    std::vector<u32> stored_sizes;
    bool seen_det = false, seen_bnd = false;
    for (u16 t : d.part_types) {
      std::vector<u8> part;
      if (t == ZAD_PART_DETECTOR) part = det;
      else if (t == ZAD_PART_BOUNDER) part = bnd;
      else part.assign(64, 0), put16(part, 0, t);
      u32 stored = static_cast<u32>(part.size());
      const u32 at = static_cast<u32>(H + body.size());
      if (t == ZAD_PART_DETECTOR) {
        if (d.stored_detector_size) stored = *d.stored_detector_size;
        // With a repeated type the offset stays that of the first part; the size is the same for
        // each, as they are copies of one image.
        if (!seen_det) m.detector_offset = at;
        seen_det = true;
        m.detector_size = stored;
      }
      if (t == ZAD_PART_BOUNDER) {
        if (d.stored_bounder_size) stored = *d.stored_bounder_size;
        if (!seen_bnd) m.bounder_offset = at;
        seen_bnd = true;
        m.bounder_size = stored;
      }
      stored_sizes.push_back(stored);
      body.insert(body.end(), part.begin(), part.end());
    }
    // The last term is there for the entries written below when part_count claims fewer parts than
    // there are.
    m.bytes.assign(std::max(H + body.size(), std::max(table_end, 4 * stored_sizes.size() + 32)), 0);
    place(m.bytes, H, body, body.size());
    for (size_t i = 0; i < stored_sizes.size(); ++i) put32(m.bytes, ZAD_PMODEL_SIZES_OFFSET + 4 * i, stored_sizes[i]);
    const u32 end = static_cast<u32>(H + body.size());
    put32(m.bytes, 0, g6 ? ZAD6_PMODEL_MAGIC : ZAD5_PMODEL_MAGIC);
    put16(m.bytes, ZAD_PMODEL_ALIGN_OFFSET, static_cast<u16>(d.align));
    put16(m.bytes, ZAD_PMODEL_COUNT_OFFSET, static_cast<u16>(N));
    // A type that was not written gets an empty range at the end of the parts, so its image is
    // empty.
    if (!seen_det) m.detector_offset = end, m.detector_size = 0;
    if (!seen_bnd) m.bounder_offset = end, m.bounder_size = 0;
    if (N < 1) m.detector_offset = m.bounder_offset = static_cast<u32>(H), m.detector_size = m.bounder_size = 0;
    return m;
  }
  const std::vector<u8> header = fixed_header(d, d.values_in_detector);
  std::vector<u8> det = engine_image(d.detector_network, {40, second}, header.size());
  place(det, 0, header, header.size());
  const std::vector<u8> bheader = fixed_header(d, true);
  std::vector<u8> bnd = engine_image(d.bounder_network, std::vector<u32>(d.bounder_pairs, bnd_words),
                                     d.values_in_bounder ? bheader.size() : 0);
  if (d.values_in_bounder) place(bnd, 0, bheader, bheader.size());
  // The stored detector size leaves out the header, unlike the stored bounder size, which covers
  // the whole bounder image.
  const u32 det_net = d.stored_detector_size.value_or(static_cast<u32>(det.size() - header.size()));
  const u32 bnd_size = d.stored_bounder_size.value_or(static_cast<u32>(bnd.size()));
  put32(det, g6 ? 28 : 20, det_net);
  put32(det, g6 ? 32 : 24, bnd_size);
  m.bytes = det;
  m.bytes.insert(m.bytes.end(), bnd.begin(), bnd.end());
  m.detector_offset = 0;
  m.detector_size = static_cast<u32>(header.size()) + det_net;
  // Follows the stored size, not the real one: a stored_detector_size 8 too large moves this
  // offset 8 bytes past the first bounder byte.
  m.bounder_offset = m.detector_size;
  m.bounder_size = bnd_size;
  return m;
}

// A burst at frame 1 covers samples 0 to 3199, and one near the end is cut off. The phase counts
// from sample 0 of the recording, so overlapping bursts write equal samples instead of adding up.
std::vector<i16> low_tone_bursts(u32 frames, std::vector<u32> starts) {
  std::vector<i16> pcm(160 * size_t{frames}, 0);
  for (u32 b : starts)
    for (size_t i = 160 * size_t{b - 1}; i < std::min<size_t>(pcm.size(), 160 * size_t{b + 19}); ++i)
      pcm[i] = static_cast<i16>(std::lround(12000 * std::sin(2 * M_PI * 47.0 * static_cast<double>(i) / 16000.0)));
  return pcm;
}

}  // namespace kvtest
