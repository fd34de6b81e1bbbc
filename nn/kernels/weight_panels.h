// Panel-major copies of recurrent weight matrices, made when a layer initialises and used by its
// forward (matvec_panels gives the bits of the row-major product). A copy belongs to a layer
// record and a weight slot; it is found again only for the same weight memory and shape, is
// dropped when the record is loaded or built again (so a network freed and another loaded at its
// address never meets the old copies), and copies that do not fit the budget are simply not made
// (the forward then reads the row-major weights). Forwards find their copy without a lock or an
// allocation; a copy dropped or evicted while a forward reads it is freed only afterwards.
#pragma once

#include <memory>

#include "kenvar/kenvar_types.h"
#include "nn/engine/nn_v2p1.h"

namespace nn_rec {

struct WeightPanels {
  const void* owner;
  int slot;
  const float* source;
  i64 rows;
  i64 cols;
  std::unique_ptr<float[]> storage;
  const float* panels = nullptr;  // in storage, on a cache-line boundary
};

// Makes (or remakes) the copy of `slot` of `owner` from the row-major A (M rows of K).
void make_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K);
// Drops every copy of `owner`.
void drop_weight_panels(const void* owner);
// The copy of `slot` of `owner` made from A with M x K, or null. Allocates nothing.
std::shared_ptr<const WeightPanels> find_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K);

// Makes the copy of `slot` from the weight tensor A (M rows of K, row-major) when A is a float
// constant whose memory holds them; otherwise drops any copy of that slot. A scratch tensor is
// written while the network runs, so its copy would go stale.
void prepare_weight_panels(const void* owner, int slot, i64 M, i64 K, const Tensor_V2P1* A);

// y[0..M) = A x[0..K) from the copy of `slot` when there is one for A and every operand holds
// what the product reads and writes (dense float tensors, none binary); false, with nothing
// written, otherwise (the caller then takes its usual path).
bool matvec_from_panels(const void* owner, int slot, i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* x,
                        Tensor_V2P1* y);

// y[0..M) = A x[0..K) for a k-major A (K rows of M, the transposed weights) read as it is, under
// the same operand conditions; false, with nothing written, otherwise.
bool matvec_from_columns(i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* x, Tensor_V2P1* y);

// C = A B as do_gemm_v2p1 gives it for a row-major A (M x K): B(k, q) = B[q * K + k] when tb,
// else B[k * N + q]; C(i, q) at C[q * M + i] when tc, else C[i * N + q]. From the copy of `slot`
// under the same conditions as matvec_from_panels; false, with nothing written, otherwise.
bool matmul_from_panels(const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A, bool tb, bool tc,
                        const Tensor_V2P1* B, Tensor_V2P1* C);

// The same product with B(k, q) = B[koff[k] + q * bq] (a receptive field read where it lies):
// B must hold b_floats floats and every koff[k] + q * bq lie below that (the caller's offsets).
bool matmul_rows_from_panels(const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A,
                             const Tensor_V2P1* B, i64 b_floats, const i64* koff, i64 bq, bool tc, Tensor_V2P1* C);

// On by default; off, no copies are made or used (for before/after measurements).
void set_weight_panels_enabled(bool on);
bool weight_panels_enabled();

}  // namespace nn_rec
