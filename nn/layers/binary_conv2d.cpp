// BinaryConv2d layer. Every walk is checked against the tensors before it runs (at init and again
// at each forward), and bit words are read with memcpy, clamped to the tensor's bytes.
#include "nn/layers/binary_conv2d.h"

#include <cstring>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/kernels/xnor_gemm.h"
#include "nn/layers/binary_bits.h"
#include "nn/layers/conv.h"

namespace {

using nn_bin::as_bin;
using nn_bin::as_tensor;
using nn_bin::bits_of;
using nn_bin::held;
using nn_bin::round64;
using nn_layer::add_span;
using nn_layer::dims_product;

// 64 bits starting at bit `pos` of `base` (n bytes long); bytes past the end read as 0.
uint64_t bits_at(const u8* base, i64 n, i64 pos) {
  // The shift drops up to 7 leading bits, so only 57 bits are sure to be valid: pos = 13 loads
  // from byte 1 and shifts by 5. The limit on the kernel row's width follows from this.
  const i64 byte = pos >> 3;
  uint64_t w = 0;
  if (byte >= 0 && byte < n) std::memcpy(&w, base + byte, static_cast<size_t>(n - byte < 8 ? n - byte : 8));
  return w >> (pos & 7);
}

BinaryConv2d_V2P1* as_conv(Layer_V2P1* l) { return reinterpret_cast<BinaryConv2d_V2P1*>(l); }

const BinaryConv2d_V2P1* as_conv(const Layer_V2P1* l) { return reinterpret_cast<const BinaryConv2d_V2P1*>(l); }

// Sizes shared by the checks and both forwards: C, H, W of the input, P its bit planes, oh x ow
// the output pixels, M the weight rows, K the bits in a row and K64 that row padded to whole
// 64-bit words.
struct ConvGeometry {
  i32 nd, C, H, W, P;
  i32 oh, ow, M, K, K64;
};

// Checks that guard what the forwards read and write; false when refused.
bool conv_geometry(const Layer_V2P1* layer, ConvGeometry* g, bool running) {
  const BinaryConv2d_V2P1* c = as_conv(layer);
  const Tensor_V2P1* in = layer->input;
  const BinaryTensor_V2P1* w = c->weight;
  if (!in || !w || !layer->output) return nn_check(false, "input && weight && output");
  if (!nn_check(bits_of(in) == 2, "B->data_type == DATATYPE_2BIT")) return false;
  if (!nn_check(bits_of(as_tensor(w)) == 1 && w->ndim == 2, "conv->weight->ndim == 2")) return false;
  g->nd = in->ndim;
  if (!nn_check(g->nd == 4 || g->nd == 5, "input->ndim == 4 || input->ndim == 5")) return false;
  i64 P;
  // The leading dims multiply to the plane count, so a 2-bit input passes only with a single
  // image: dims[0] = 2 in the 4-dim case.
  if (!dims_product(in->dims, 0, g->nd - 3, &P) || !nn_check(P == 2, "one image per plane")) return false;
  g->P = 2;
  g->C = in->dims[g->nd - 3];
  g->H = in->dims[g->nd - 2];
  g->W = in->dims[g->nd - 1];
  g->M = w->dims[0];
  g->K = w->dims[1];
  if (!nn_check(!c->pad_bottom && !c->pad_left && !c->pad_right && !c->pad_top,
                "!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top"))
    return false;
  if (!nn_check(c->dilation_h > 0 && c->dilation_w > 0, "dilation_h > 0 && dilation_w > 0") ||
      !nn_check(c->kernel_h > 0 && c->kernel_w > 0, "kernel_h > 0 && kernel_w > 0"))
    return false;
  if (!nn_check(i64{g->C} * c->kernel_h * c->kernel_w <= MAX_COL_SIZE, "im_c * kernel_h * kernel_w <= MAX_COL_SIZE"))
    return false;
  // Column offsets in a kernel row may reach 56, the last bit that bits_at can deliver after its
  // shift. A kernel 3 wide with dilation 2 needs offsets 0, 2 and 4.
  if (!nn_check(i64{c->kernel_w - 1} * c->dilation_w + 8 <= 64, "kernel row inside one 64-bit word")) return false;
  // 512 bits is what the 64-byte patch buffers in forward and the eight words in
  // binary_copy_a_patch_v2p1 hold.
  if (!nn_check(g->M > 0 && g->K > 0 && round64(g->K) <= 512, "0 < K <= 512")) return false;
  g->K64 = static_cast<i32>(round64(g->K));
  // Weight rows lie K64 / 8 bytes apart: K = 72 pads to 128 bits, so each row takes 16 bytes.
  if (!nn_check(held(w, running) >= i64{g->M} * (g->K64 / 8), "weights hold M rows of K64 bits")) return false;
  // The pad sum is 0 because any padding was refused above.
  g->oh = binaryconv_output_size_v2p1(g->H, c->kernel_h, c->stride_h, 0, c->dilation_h);
  g->ow = binaryconv_output_size_v2p1(g->W, c->kernel_w, c->stride_w, 0, c->dilation_w);
  // A negative stride counts as 0 in this check; the negative top or left it leads to is refused
  // when the patch is copied.
  const i64 sh = c->stride_h > 0 ? c->stride_h : 0, sw = c->stride_w > 0 ? c->stride_w : 0;
  // The last patch has to end inside the input. With H = 5, stride 2, a 3-high kernel and 2 output
  // rows, its last row is 1 * 2 + 2 = 4, which is below 5.
  if (!nn_check(g->oh >= 1 && g->ow >= 1 &&
                    (g->oh - 1) * sh + i64{c->kernel_h - 1} * c->dilation_h < g->H &&
                    (g->ow - 1) * sw + i64{c->kernel_w - 1} * c->dilation_w < g->W,
                "kernel inside the input"))
    return false;
  const i64 pixels = i64{g->oh} * g->ow;
  i64 out_bytes = 0;
  if (!add_span(&out_bytes, pixels * g->M, 4) || !nn_check(nn_layer::float_covers(layer->output, out_bytes, running),
                                                            "output holds M x out_h x out_w floats"))
    return false;
  if (c->bias && !nn_check(nn_layer::float_covers(c->bias, i64{g->M} * 4, running), "bias holds M floats"))
    return false;
  return true;
}

// Adds to values already in the output, so it runs after the product. LAYER_FLAG_TRANSC selects
// the layout: M values together per pixel when set, otherwise one full plane of pixels per weight
// row. The direct forward indexes its output the same way.
void add_conv_bias(const BinaryConv2d_V2P1* c, const ConvGeometry& g) {
  if (!c->bias) return;
  const float* b = static_cast<const float*>(c->bias->data);
  float* out = static_cast<float*>(c->layer.output->data);
  const i64 pixels = i64{g.oh} * g.ow;
  const bool t = c->layer.flags & LAYER_FLAG_TRANSC;
  for (i64 m = 0; m < g.M; ++m)
    for (i64 p = 0; p < pixels; ++p) out[t ? p * g.M + m : m * pixels + p] += b[m];
}

}  // namespace

extern "C" {

i32 binaryconv_output_size_v2p1(i32 in, i32 kernel, i32 stride, i32 pad_sum, i32 dilation) {
  return conv_output_size_v2p1(in, kernel, stride, pad_sum, dilation);
}

// Packs one kernel window into a bit row per plane, the first plane to dst0 and the second to
// dst1. Bits are ordered by channel, then kernel row, then kernel column, and weight rows must use
// the same order to line up. Each destination needs bits / 8 bytes; a null dst1 skips the second
// plane. Returns 0 when done and 1 when refused.
i32 binary_copy_a_patch_v2p1(u8* dst0, u8* dst1, const BinaryTensor_V2P1* input, i32 top, i32 left, i32 kernel_h,
                             i32 kernel_w, i32 dilation_h, i32 dilation_w, uint64_t mask, i32 bits) {
  const i32 nb = bits_of(as_tensor(input));
  if (!nn_check(nb == 1 || nb == 2, "bitsize == 1 || bitsize == 2") || !dst0 || !input->data) return 1;
  const i32 nd = input->ndim;
  if (nd < 3 || nd > MAX_NDIM) return 1;
  const i32 C = input->dims[nd - 3], H = input->dims[nd - 2], W = input->dims[nd - 1];
  if (!nn_check(i64{C} * kernel_h * kernel_w <= MAX_COL_SIZE, "im_c * kernel_h * kernel_w <= MAX_COL_SIZE") ||
      !nn_check(dilation_h > 0 && dilation_w > 0, "dilation_h > 0 && dilation_w > 0"))
    return 1;
  // The window must lie wholly inside the image, as there is no padding here. dilation_h and
  // dilation_w are already known to be positive, so kernel_w is at most 57.
  if (C < 0 || kernel_h < 1 || kernel_w < 1 || bits < 0 || bits > 512 || top < 0 || left < 0 ||
      i64{top} + i64{kernel_h - 1} * dilation_h >= H || i64{left} + i64{kernel_w - 1} * dilation_w >= W ||
      i64{kernel_w - 1} * dilation_w + 8 > 64)
    return 1;
  i64 before;
  if (!dims_product(input->dims, 0, nd - 3, &before)) return 1;
  // Offset in bits of the second plane. A 4-dim input with dims[0] = 2 gives 1 * strides[0]; a
  // 3-dim input has no plane dim and gets 0.
  const i64 plane_bits = nd >= 4 ? before / nb * input->strides[nd - 4] : 0;
  const i64 cs = input->strides[nd - 3], rs = input->strides[nd - 2];
  const u8* base = static_cast<const u8*>(input->data);
  const i64 n = held(input, true);
  for (i32 p = 0; p < nb; ++p) {
    u8* dst = p == 0 ? dst0 : dst1;
    if (!dst) break;
    // Cleared for each plane, so the bits after the last kernel bit stay 0 up to the padded width.
    uint64_t patch[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    i64 filled = 0;
    for (i32 c = 0; c < C; ++c)
      for (i32 i = 0; i < kernel_h; ++i) {
        const i64 pos = p * plane_bits + c * cs + (i64{top} + i64{i} * dilation_h) * rs + left;
        const uint64_t word = bits_at(base, n, pos) & mask;
        uint64_t group = 0;
        // Closes the gaps that dilation leaves: with dilation_w = 2, bits 0, 2 and 4 of word
        // become bits 0, 1 and 2 of group.
        for (i32 j = 0; j < kernel_w; ++j) group |= ((word >> (j * dilation_w)) & 1u) << j;
        const i64 at = filled >> 6, sh = filled & 63;
        patch[at] |= group << sh;
        // The group crosses into the next word: at sh = 63 with kernel_w = 3, one bit lands in
        // this word and two in the next. As kernel_w is below 64, sh is above 0 here, which keeps
        // the shift by 64 - sh defined.
        if (sh + kernel_w > 64) patch[at + 1] |= group >> (64 - sh);
        filled += kernel_w;
      }
    nn_note(filled <= MAX_COL_SIZE, "filled_bits <= MAX_COL_SIZE");
    std::memcpy(dst, patch, static_cast<size_t>(bits / 8));
  }
  return 0;
}

// Writes one packed patch per output pixel into col, going through rows and then columns first to
// end - 1. Low-plane rows fill the first half of col and high-plane rows the second. Returns 1
// when refused; patches copied before a failure stay in col.
i32 binary_im2col_v2p1(const BinaryTensor_V2P1* input, BinaryTensor_V2P1* col, const Layer_V2P1* layer, i32 transpose,
                       i32 col_w, i32 rows, i32 first, i32 end) {
  nn_note(col_w % 64 == 0, "col_w % 64 == 0");
  nn_note(transpose != 0, "transpose");
  if (!input || !col || !layer || bits_of(as_tensor(input)) != 2 || !col->data || col_w < 0 || rows < 0 ||
      first < 0 || end < first)
    return 1;
  const BinaryConv2d_V2P1* c = as_conv(layer);
  const i64 step = transpose ? col_w / 8 : 1;
  if (col->strides[0] % 8 != 0 || col->strides[0] < 0 || col->dims[0] < 0) return 1;
  const i64 plane = i64{col->dims[0] / 2} * (col->strides[0] / 8);
  const i64 count = i64{rows} * (end - first);
  // Leaves before count - 1 turns negative in the span.
  if (count == 0) return 0;
  // Bytes used in each plane: 4 patches of 128 bits take 3 * 16 + 16 = 64. Staying within plane
  // keeps low rows from overwriting high ones.
  const i64 span = (count - 1) * step + col_w / 8;
  if (!nn_check(span <= plane && plane + span <= held(col, true), "col holds every patch row")) return 1;
  u8* lo = static_cast<u8*>(col->data);
  // The columns carry the input's bits, so the product scales them as the input.
  col->scale = input->scale;
  // Counts patches from 0 whatever first is, so the first patch copied lands in row 0.
  i64 r = 0;
  for (i32 y = 0; y < rows; ++y)
    for (i32 x = first; x < end; ++x, ++r) {
      const i64 top = i64{y} * c->stride_h, left = i64{x} * c->stride_w;
      // The products are formed in 64 bits and tested before they are narrowed to the i32
      // arguments.
      if (top > INT32_MAX || left > INT32_MAX ||
          binary_copy_a_patch_v2p1(lo + r * step, lo + plane + r * step, input, static_cast<i32>(top),
                                   static_cast<i32>(left), c->kernel_h, c->kernel_w, c->dilation_h, c->dilation_w,
                                   c->dilation_mask, col_w) != 0)
        return 1;
    }
  return 0;
}

void* binaryconv2d_new_v2p1(void* buffer, u64* size, u32 flags, const i32 kernel[2], const i32 strides[2],
                            const i32 dilations[2], const i32 pads[4]) {
  void* r = nn_layer::new_record(buffer, size, flags, LAYER_TYPE_BINARY_CONV2D, 0, sizeof(BinaryConv2d_V2P1));
  // With any of the four arrays null the record is returned without its kernel, stride, dilation
  // and pad fields being set here.
  if (!r || !kernel || !strides || !dilations || !pads) return r;
  BinaryConv2d_V2P1* c = static_cast<BinaryConv2d_V2P1*>(r);
  c->kernel_h = kernel[0];
  c->kernel_w = kernel[1];
  c->stride_h = strides[0];
  c->stride_w = strides[1];
  c->dilation_h = dilations[0];
  c->dilation_w = dilations[1];
  // pads is ordered top, left, bottom, right.
  c->pad_left = pads[1];
  c->pad_top = pads[0];
  c->pad_right = pads[3];
  c->pad_bottom = pads[2];
  return r;
}

i32 binaryconv2d_init_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  BinaryConv2d_V2P1* c = as_conv(layer);
  layer_init_v2p1(layer);
  const Tensor_V2P1* in = layer->input;
  const BinaryTensor_V2P1* w = c->weight;
  if (!in || !w || !layer->output || in->ndim < 4 || in->ndim > MAX_NDIM) return LAYER_FAILED;
  if (!nn_check(w->ndim == 2, "w->ndim==2")) return LAYER_FAILED;
  const i32 nd = in->ndim;
  i64 P;
  if (!dims_product(in->dims, 0, nd - 3, &P) || P > INT32_MAX) return LAYER_FAILED;
  const i32 oh = binaryconv_output_size_v2p1(in->dims[nd - 2], c->kernel_h, c->stride_h, c->pad_top + c->pad_bottom,
                                             c->dilation_h);
  const i32 ow = binaryconv_output_size_v2p1(in->dims[nd - 1], c->kernel_w, c->stride_w, c->pad_left + c->pad_right,
                                             c->dilation_w);
  if (layer->output->flags & TENSOR_FLAG_SCRATCH) {
    // P counts bit planes, so half of it is the number of images.
    const i32 dims[4] = {static_cast<i32>(P / 2), w->dims[0], oh, ow};
    tensor_set_dimension_v2p1(layer->output, 4, dims, nullptr);
  }
  if (c->col && (c->col->flags & TENSOR_FLAG_SCRATCH)) {
    // One row per pixel and plane: P = 2 with a 3 x 3 output gives 18 rows, the first 9 for the
    // low plane. A count outside the i32 range becomes 0 rows, which the check on col below
    // refuses.
    const i64 rows = P * oh * ow;
    const i32 dims[2] = {rows > 0 && rows <= INT32_MAX ? static_cast<i32>(rows) : 0, w->dims[1]};
    const i32 strides[2] = {static_cast<i32>(round64(w->dims[1] > 0 ? w->dims[1] : 0)), 1};
    binarytensor_set_dimension_v2p1(c->col, 2, dims, strides);
  }
  // Marks the columns a kernel row reads: kernel_w = 3 with dilation_w = 2 gives binary 10101.
  // Init has to run before a forward, since a zero mask would turn every patch into zeros.
  c->dilation_mask = 0;
  i64 offset = 0;
  // Stopping at 64 keeps the shift defined, and a dilation of 0 or less ends the loop after one
  // bit; conv_geometry then refuses it.
  for (i32 j = 0; j < c->kernel_w && offset < 64; ++j, offset += c->dilation_w > 0 ? c->dilation_w : 64)
    c->dilation_mask |= uint64_t{1} << offset;
  nn_note(i64{c->kernel_w - 1} * c->dilation_w < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION,
          "(offset - conv->dilation_w) < BINARYCONV_MAX_KERNEL_WIDTH_INCLUDING_DILATION");
  ConvGeometry g;
  if (!conv_geometry(layer, &g, false)) return LAYER_FAILED;
  // binary_im2col_v2p1 steps by K64 / 8 bytes, so the row stride of col has to be exactly K64
  // bits.
  if (c->col && !nn_check(c->col->elem_size == 1 && c->col->strides[0] == g.K64 && c->col->dims[0] / 2 >= oh * ow,
                          "col holds out_h x out_w rows of K64 bits per plane"))
    return LAYER_FAILED;
  return LAYER_DONE;
}

i32 binaryconv2d_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  nn_note(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
  ConvGeometry g;
  if (!conv_geometry(layer, &g, true)) return LAYER_FAILED;
  const BinaryConv2d_V2P1* c = as_conv(layer);
  const BinaryTensor_V2P1* in = as_bin(layer->input);
  const u8* wrow = static_cast<const u8*>(c->weight->data);
  float* out = static_cast<float*>(layer->output->data);
  const float s = (c->weight->scale * in->scale) * 0.125f;
  const i64 pixels = i64{g.oh} * g.ow, row = g.K64 / 8;
  const bool t = layer->flags & LAYER_FLAG_TRANSC;
  // Aligned to 8 because the popcount reads these bytes as 64-bit words.
  alignas(8) u8 lo[64], hi[64];
  i64 p = 0;
  for (i32 y = 0; y < g.oh; ++y)
    for (i32 x = 0; x < g.ow; ++x, ++p) {
      // One patch is packed per pixel and then compared with all M weight rows. A failure part way
      // leaves the earlier pixels written.
      if (binary_copy_a_patch_v2p1(lo, hi, in, y * c->stride_h, x * c->stride_w, c->kernel_h, c->kernel_w,
                                   c->dilation_h, c->dilation_w, c->dilation_mask, g.K64) != 0)
        return LAYER_FAILED;
      for (i64 m = 0; m < g.M; ++m) {
        const uint64_t* wm = reinterpret_cast<const uint64_t*>(wrow + m * row);
        const i64 pl = xnor_and_popcount_v2p1(wm, reinterpret_cast<const uint64_t*>(lo), g.K64 / 64);
        const i64 ph = xnor_and_popcount_v2p1(wm, reinterpret_cast<const uint64_t*>(hi), g.K64 / 64);
        // With a set bit as +1, a clear bit as -1 and the high plane weighing double, pl and ph
        // matching bits give (2 * pl - K) + 2 * (2 * ph - K). For K = 4, pl = 3 and ph = 4 that is
        // 2 + 8 = 10. K is used and not K64, so padding adds no terms.
        out[t ? p * g.M + m : m * pixels + p] = s * static_cast<float>(2 * pl + 4 * ph - 3 * i64{g.K});
      }
    }
  add_conv_bias(c, g);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

i32 binaryconv2d_with_im2col_forward_v2p1(Layer_V2P1* layer) {
  if (!layer) return LAYER_FAILED;
  BinaryConv2d_V2P1* c = as_conv(layer);
  const i32 ib = bits_of(layer->input);
  // This note does not stop the call; conv_geometry decides, and it accepts only 2-bit input.
  nn_note(ib == 1 || ib == 2, "input->data_type == DATATYPE_1BIT || input->data_type == DATATYPE_2BIT");
  nn_note(!c->col || c->col->elem_size == 1, "conv->col->elem_size == 1");
  nn_note(!IS_INCREMENTAL(layer), "!IS_INCREMENTAL(layer)");
  ConvGeometry g;
  if (!c->col || !conv_geometry(layer, &g, true)) return LAYER_FAILED;
  const BinaryTensor_V2P1* in = as_bin(layer->input);
  // Has to come before the product, which takes both its bits and its scale from col.
  if (binary_im2col_v2p1(in, c->col, layer, 1, g.K64, g.oh, 0, g.ow) != 0) return LAYER_FAILED;
  do_gemm_xnor_and_popcount_v2p1((layer->flags & LAYER_FLAG_TRANSA) ? 1 : 0, 1, (layer->flags & LAYER_FLAG_TRANSC) ? 1 : 0,
                                 g.M, g.oh * g.ow, g.K64, g.K, 2, c->weight, c->col, layer->output);
  add_conv_bias(c, g);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

Layer_V2P1* binaryconv2d_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  if (!nn_layer::record_fits(cursor, sizeof(BinaryConv2d_V2P1))) return nullptr;
  const i32 outs = info && info->outputs ? info->outputs->count : 0;
  const i32 ins = info && info->inputs ? info->inputs->count : 0;
  nn_note(outs == 1, "0");
  Tensor_V2P1* t1 = nn_layer::input_tensor(info, 1);
  Tensor_V2P1* t2 = nn_layer::input_tensor(info, 2);
  Tensor_V2P1* t3 = nn_layer::input_tensor(info, 3);
  LayerFunc_V2P1 forward = binaryconv2d_with_im2col_forward_v2p1;
  Tensor_V2P1 *weight = nullptr, *bias = nullptr, *col = nullptr;
  // The input count picks the forward and the role of each tensor: two inputs run without a column
  // buffer, three add col, and four put bias before col.
  if (ins == 2) {
    forward = binaryconv2d_forward_v2p1;
    weight = t1;
  } else if (ins == 3) {
    weight = t1;
    col = t2;
  } else if (ins == 4) {
    weight = t1;
    bias = t2;
    col = t3;
  } else {
    // weight stays null here, so the refusal below returns null.
    nn_log_assert_failed("0");
  }
  // The record's address is kept now because the base loader receives the cursor itself and may
  // move it. The pads are read from the record for the same reason.
  BinaryConv2d_V2P1* c = reinterpret_cast<BinaryConv2d_V2P1*>(*cursor);
  const bool pads = c->pad_bottom || c->pad_left || c->pad_right || c->pad_top;
  if (col && pads) nn_log_assert_failed("!conv->pad_bottom && !conv->pad_left && !conv->pad_right && !conv->pad_top");
  // Refused: no output, no binary weights, a column buffer that is not binary, pads.
  if (outs < 1 || !weight || !nn_is_binary(weight) || (col && !nn_is_binary(col)) || (bias && nn_is_binary(bias)) ||
      !nn_check(!pads, "pads == 0"))
    return nullptr;
  Layer_V2P1* layer = layer_load_base_v2p1(cursor, nullptr, info, binaryconv2d_init_v2p1, forward, nullptr);
  // The tensor pointers come from the input list, and col is set to null in the two-input case.
  // Init reads all three, so they must be in place before it runs.
  c->weight = as_bin(weight);
  c->bias = bias;
  c->col = col ? as_bin(col) : nullptr;
  return layer;
}

}  // extern "C"
