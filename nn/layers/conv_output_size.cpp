// Output length of a convolution or pooling window along one axis.
#include "nn/layers/conv.h"
#include "nn/layers/conv_util.h"

namespace nn_conv {

i64 output_size64(i64 in, i64 kernel, i64 stride, i64 pad_total, i64 dilation) {
  if (stride <= 0) return 1;
  return (in + pad_total - dilation * (kernel - 1) - 1) / stride + 1;
}

}  // namespace nn_conv

extern "C" {

i32 conv_output_size_v2p1(i32 in, i32 kernel, i32 stride, i32 pad_total, i32 dilation) {
  return static_cast<i32>(nn_conv::output_size64(in, kernel, stride, pad_total, dilation));
}

}  // extern "C"
