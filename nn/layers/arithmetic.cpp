// Add, Sub, Mul, Div and Pow: one element loop per walk (flat, scalar, rows, or the general
// broadcast over the output's shape) with the operation as a template argument.
#include "nn/layers/arithmetic.h"

#include <cmath>

#include "nn/engine/layer_checks.h"
#include "nn/engine/nn_log.h"
#include "nn/layers/elementwise_util.h"

namespace {

using nn_elem::at;
using nn_layer::add_span;
using nn_layer::dims_product;
using nn_layer::float_covers;

BinaryOp_V2P1* as_binary(Layer_V2P1* layer) { return reinterpret_cast<BinaryOp_V2P1*>(layer); }

// The operands in the order the operation sees them: a comes from the layer header, b from the
// binary record. The order matters to Sub, Div and Pow.
struct Operands {
  Tensor_V2P1* a;
  Tensor_V2P1* b;
  Tensor_V2P1* c;
};

Operands operands(Layer_V2P1* layer) { return {layer->input, as_binary(layer)->input, layer->output}; }

// ---- operations ----

// Multiplier of an Add or Sub input that is rescaled: its dequant_mult when that is not 1 or its
// step differs from the output's (taken as 16 bits); 1 otherwise. Applied while computing, so the
// input itself is never changed.
float input_mult(const Tensor_V2P1* x, const Tensor_V2P1* c) {
  const bool rescaled = x->dequant_mult != 1 || x->step_size_q != static_cast<i16>(c->step_size_q);
  return rescaled ? static_cast<float>(x->dequant_mult) : 1.0f;
}

// Each input is scaled before the sum: a = 3 with ma = 2 and b = 5 with mb = 1 give 11. Mul, Div
// and Pow carry no multipliers and take the stored values as they are.
struct AddOp {
  float ma, mb;
  float operator()(float a, float b) const {
    const float x = a * ma, y = b * mb;
    return x + y;
  }
};
struct SubOp {
  float ma, mb;
  float operator()(float a, float b) const {
    const float x = a * ma, y = b * mb;
    return x - y;
  }
};
struct MulOp {
  float operator()(float a, float b) const { return a * b; }
};
struct DivOp {
  // A zero divisor, -0.0 included, gives 2^31 whatever the sign or value of a, so 0 / 0 is not NaN
  // here. A NaN divisor compares unequal to 0 and goes through the division.
  float operator()(float a, float b) const { return b == 0.0f ? 2147483648.0f : a / b; }
};
struct PowOp {
  // As in the standard pow, an exponent of 0 gives 1, and a negative base with a fractional
  // exponent gives NaN.
  float operator()(float a, float b) const { return std::pow(a, b); }
};

// c[w] = op(a[w or 0], b[w or 0]) over one row; the steps are element steps (0 or 1 in the row
// layers, any in the general walk).
template <typename Op>
void row(float* c, i64 sc, const float* a, i64 sa, const float* b, i64 sb, i64 n, Op op) {
  // The common step patterns get loops with fixed steps, which compile to tighter code than the
  // multiplied indices of the last branch. Two single values against a longer row (sa and sb both
  // 0) also take that last branch.
  if (sc == 1 && sa == 1 && sb == 1) {
    for (i64 w = 0; w < n; ++w) c[w] = op(a[w], b[w]);
  } else if (sc == 1 && sa == 1 && sb == 0) {
    // Read once before the loop, so writing c cannot change the value halfway even if c shares b's
    // memory.
    const float y = b[0];
    for (i64 w = 0; w < n; ++w) c[w] = op(a[w], y);
  } else if (sc == 1 && sa == 0 && sb == 1) {
    const float x = a[0];
    for (i64 w = 0; w < n; ++w) c[w] = op(x, b[w]);
  } else {
    for (i64 w = 0; w < n; ++w) c[w * sc] = op(a[w * sa], b[w * sb]);
  }
}

// ---- element-wise and scalar Add ----

struct FlatPlan {
  bool scalar;  // b's first value against every element
};

// Only element counts are tested here, not shapes, because the flat walk ignores dims and strides.
// For a c of 6 elements, a and c need 24 bytes; b needs 24 too, or just 4 when scalar. The init
// checks with running false and the forward with running true.
bool flat_check(const Operands& o, FlatPlan* p, bool scalar, bool running) {
  p->scalar = scalar;
  if (!o.a || !o.b || !o.c) return nn_check(false, "layer->input && binary->input && layer->output");
  const i64 n = o.c->num_elems;
  return nn_check(n >= 0 && float_covers(o.a, n * 4, running) && float_covers(o.b, scalar ? 4 : n * 4, running) &&
                      float_covers(o.c, n * 4, running),
                  "the inputs hold c->num_elems floats");
}
bool flat_fits(const Operands& o, FlatPlan* p, bool running) { return flat_check(o, p, false, running); }
bool scalar_fits(const Operands& o, FlatPlan* p, bool running) { return flat_check(o, p, true, running); }

template <typename Op>
void flat(const Operands& o, const FlatPlan& p, Op op) {
  row(static_cast<float*>(o.c->data), 1, static_cast<const float*>(o.a->data), 1,
      static_cast<const float*>(o.b->data), p.scalar ? 0 : 1, o.c->num_elems, op);
}

// Reads the multipliers from the tensors once per forward. It dereferences all three operands, so
// it is called only after the fit check has ruled out nulls.
AddOp add_op(const Operands& o) { return AddOp{input_mult(o.a, o.c), input_mult(o.b, o.c)}; }

// A forward: the walk is checked against the tensors as they are now, then run; 1 when refused.
template <typename Plan, typename Fits, typename Run>
i32 checked(Layer_V2P1* layer, Fits fits, Run run) {
  const Operands o = operands(layer);
  // The plan is uninitialised until fits fills it, so run may use it only after fits returns true.
  // A refused forward writes no output and is not counted as a call.
  Plan p;
  if (!fits(o, &p, true)) return LAYER_FAILED;
  run(o, p);
  nn_layer::count_call(layer);
  return LAYER_DONE;
}

// ---- row broadcasting (Add, Div) ----

// Rows of c counted as (n, ch, h), every leading dimension taken together as n.
struct RowCounts {
  // A c of {2, 3, 4, 5} gives N = 2, CH = 3, H = 4, W = 5; with five dims {2, 2, 3, 4, 5}, N
  // becomes 4. c_row is the byte distance between consecutive rows.
  i64 N, CH, H, W, c_row;
};
// An input's row steps in bytes (0 for a dimension of size 1) and whether its row is W wide.
struct RowSteps {
  i64 n, ch, h;
  bool wide;
};

bool row_counts(const Tensor_V2P1* c, RowCounts* r) {
  const i32 nd = c->ndim;
  i64 total;
  // A num_elems that disagrees with the dims is refused, since the walk trusts the dims. The rank
  // must be at least 1 for the reads of dims[nd - 1] here.
  if (!dims_product(c->dims, 0, nd, &total) || total != c->num_elems) return false;
  r->W = c->dims[nd - 1];
  r->H = nd >= 2 ? c->dims[nd - 2] : 1;
  r->CH = nd >= 3 ? c->dims[nd - 3] : 1;
  if (!dims_product(c->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &r->N)) return false;
  r->c_row = nd >= 2 ? c->strides[nd - 2] : 0;
  return true;
}

// X's dims must be 1 or c's count at every row level.
bool row_steps(const Tensor_V2P1* x, const RowCounts& r, RowSteps* s) {
  const i32 nd = x->ndim;
  const i64 xh = nd >= 2 ? x->dims[nd - 2] : 1;
  const i64 xch = nd >= 3 ? x->dims[nd - 3] : 1;
  i64 xn;
  if (!dims_product(x->dims, 0, nd - 3 > 0 ? nd - 3 : 0, &xn)) return false;
  // A step of 0 reads the same data again for every index of that level. For the c of {2, 3, 4,
  // 5}, a dense b of {3, 1, 5} gets h = 0, ch = 20 and n = 0, so each of its three rows serves
  // four values of h and both of n.
  s->h = nd >= 2 && xh != 1 ? x->strides[nd - 2] : 0;
  s->ch = nd >= 3 && xch != 1 ? x->strides[nd - 3] : 0;
  s->n = nd >= 4 && xn != 1 ? x->strides[nd - 4] : 0;
  s->wide = x->dims[nd - 1] != 1;
  // Leading dims are compared as one product: with N = 6 from {2, 3}, an input whose leading dims
  // are {1, 3} is refused, because 3 is neither 1 nor 6.
  return (xh == 1 || xh == r.H) && (xch == 1 || xch == r.CH) && (xn == 1 || xn == r.N);
}

bool row_span(const Tensor_V2P1* x, const RowCounts& r, const RowSteps& s, bool running) {
  // The span runs from the first byte to the end of the last row read. The b of {3, 1, 5} above
  // needs 20 + 2 * 20 = 60 bytes, its 15 floats. The counts must not be 0, or the last index would
  // be -1.
  i64 span = s.wide ? r.W * 4 : 4;
  return add_span(&span, r.N - 1, s.n) && add_span(&span, r.CH - 1, s.ch) && add_span(&span, r.H - 1, s.h) &&
         float_covers(x, span, running);
}

bool c_empty(const RowCounts& r) { return r.N == 0 || r.CH == 0 || r.H == 0 || r.W == 0; }

struct RowPlan {
  RowCounts r;
  RowSteps a, b;
};

bool rows_fit(const Operands& o, RowPlan* p, bool running) {
  if (!o.a || !o.b || !o.c) return nn_check(false, "layer->input && binary->input && layer->output");
  if (!nn_check(float_covers(o.a, 0, running) && float_covers(o.b, 0, running) && float_covers(o.c, 0, running) &&
                    row_counts(o.c, &p->r),
                "a, b and c are float tensors"))
    return false;
  const i64 wa = o.a->dims[o.a->ndim - 1], wb = o.b->dims[o.b->ndim - 1], W = p->r.W;
  // All branches keep one rule, that a width is 1 or W; they differ in the condition that gets
  // logged. When both widths are 1, any W is accepted and each row repeats one result.
  if (wa != 1 && wb != 1) {
    if (!nn_check(wa == W && wb == W, "DIM_W(a) == DIM_W(c) && DIM_W(b) == DIM_W(c)")) return false;
  } else if (wa != 1) {
    if (!nn_check(wa == W, "DIM_W(a) == DIM_W(c)")) return false;
  } else if (wb != 1) {
    if (!nn_check(wb == W, "DIM_W(b) == DIM_W(c)")) return false;
  }
  if (!nn_check(row_steps(o.a, p->r, &p->a) && row_steps(o.b, p->r, &p->b), "a and b broadcast into c"))
    return false;
  // Has to precede the spans, which subtract 1 from the counts.
  if (c_empty(p->r)) return true;
  i64 c_span = W * 4;
  return nn_check(row_span(o.a, p->r, p->a, running) && row_span(o.b, p->r, p->b, running) &&
                      add_span(&c_span, p->r.N * p->r.CH * p->r.H - 1, p->r.c_row) &&
                      float_covers(o.c, c_span, running),
                  "a, b and c hold the rows they broadcast");
}

template <typename Op>
void rows(const Operands& o, const RowPlan& p, Op op) {
  const RowCounts& r = p.r;
  i64 row_index = 0;
  for (i64 n = 0; n < r.N; ++n)
    for (i64 ch = 0; ch < r.CH; ++ch)
      for (i64 h = 0; h < r.H; ++h, ++row_index) {
        // Input offsets are rebuilt from the three indices so that broadcast levels start over,
        // while c moves on by one row index throughout.
        const i64 ao = n * p.a.n + ch * p.a.ch + h * p.a.h;
        const i64 bo = n * p.b.n + ch * p.b.ch + h * p.b.h;
        row(at<float>(o.c->data, row_index * r.c_row), 1, at<const float>(o.a->data, ao), p.a.wide ? 1 : 0,
            at<const float>(o.b->data, bo), p.b.wide ? 1 : 0, r.W, op);
      }
}

// ---- general broadcasting over c's shape (Mul, Sub, Pow) ----

// Byte steps of a, b and c per level of c (0 for a dimension of size 1 or a missing one).
struct WalkPlan {
  i32 rank;
  i32 dims[MAX_NDIM];
  i32 sa[MAX_NDIM], sb[MAX_NDIM], sc[MAX_NDIM];
};

bool walk_input(const Tensor_V2P1* x, WalkPlan* p, i32* steps, bool running) {
  i32 xd[MAX_NDIM];
  if (!nn_layer::aligned_dims(x, p->rank, xd)) return false;
  // c passes through this check as well and matches itself at every level; an input may be 1 where
  // c is larger, never the reverse.
  for (i32 d = 0; d < p->rank; ++d)
    if (xd[d] != 1 && xd[d] != p->dims[d]) return false;
  expand_tensor_strides_v2p1(x, p->rank, steps);
  // For a c of {2, 3} with dense steps {12, 4} the span is 4 + 12 + 2 * 4 = 24 bytes; a b of {3}
  // with steps {0, 4} needs 12.
  i64 span = 4;
  for (i32 d = 0; d < p->rank; ++d)
    if (p->dims[d] > 0 && !add_span(&span, p->dims[d] - 1, steps[d])) return false;
  return float_covers(x, span, running);
}

bool walk_fits(const Operands& o, WalkPlan* p, bool running) {
  if (!o.a || !o.b || !o.c) return nn_check(false, "layer->input && binary->input && layer->output");
  i64 total;
  if (!nn_check(float_covers(o.a, 0, running) && float_covers(o.b, 0, running) && float_covers(o.c, 0, running) &&
                    dims_product(o.c->dims, 0, o.c->ndim, &total) && total == o.c->num_elems,
                "a, b and c are float tensors"))
    return false;
  p->rank = o.c->ndim;
  for (i32 d = 0; d < p->rank; ++d) p->dims[d] = o.c->dims[d];
  // An empty c is accepted with the steps left unset. Rank and dims must be filled before this
  // return, because walk reads them to find out that it has nothing to do.
  if (total == 0) return true;
  return nn_check(walk_input(o.a, p, p->sa, running) && walk_input(o.b, p, p->sb, running) &&
                      walk_input(o.c, p, p->sc, running),
                  "a and b broadcast into c");
}

// Odometer over c's dims, the last dimension innermost.
template <typename Op>
void walk(const Operands& o, const WalkPlan& p, Op op) {
  const i32 last = p.rank - 1;
  const i64 W = p.dims[last];
  // Starts at 1 so that a one-dimensional c still runs its single row.
  i64 outer = 1;
  for (i32 d = 0; d < last; ++d) outer *= p.dims[d];
  // Must stay ahead of any use of the steps, which the plan does not hold for an empty c.
  if (W == 0 || outer == 0) return;
  i32 idx[MAX_NDIM] = {};
  i64 oa = 0, ob = 0, oc = 0;
  for (i64 r = 0; r < outer; ++r) {
    // Steps are in bytes, while row indexes floats, hence the division by 4.
    row(at<float>(o.c->data, oc), p.sc[last] / 4, at<const float>(o.a->data, oa), p.sa[last] / 4,
        at<const float>(o.b->data, ob), p.sb[last] / 4, W, op);
    // Moves to the next row: a level that reaches its size takes back its whole travel and carries
    // into the level outside it. For a dense c of {2, 3, 4} with steps {48, 16, 4}, the third row
    // is at 32; adding 16 gives 48, the wrap takes it back to 0, and the outer level sets it to
    // 48.
    for (i32 d = last - 1; d >= 0; --d) {
      oa += p.sa[d];
      ob += p.sb[d];
      oc += p.sc[d];
      if (++idx[d] < p.dims[d]) break;
      // Widened first, so the product of step and size is not cut to 32 bits.
      oa -= i64{p.sa[d]} * p.dims[d];
      ob -= i64{p.sb[d]} * p.dims[d];
      oc -= i64{p.sc[d]} * p.dims[d];
      idx[d] = 0;
    }
  }
}

// The contiguity checks that Sub and Pow log for each operand.
void log_row_contiguity(const Operands& o) {
  // The rank test comes first because a one-dimensional tensor has no row stride to read. The
  // outcome is only logged; the walk uses the real strides either way.
  auto rows_dense = [](const Tensor_V2P1* x) {
    return x->ndim == 1 || x->strides[x->ndim - 2] == i64{x->dims[x->ndim - 1]} * x->elem_size;
  };
  nn_note(rows_dense(o.a), "a->ndim == 1 || STRIDE_H(a) == DIM_W(a) * a->elem_size");
  nn_note(rows_dense(o.b), "b->ndim == 1 || STRIDE_H(b) == DIM_W(b) * b->elem_size");
  nn_note(rows_dense(o.c), "c->ndim == 1 || STRIDE_H(c) == DIM_W(c) * c->elem_size");
}

// ---- inits ----

i32 add_init(Layer_V2P1* layer);
// The output takes the first input's shape, then the forward's walk is checked.
template <typename Plan, typename Fits>
i32 shaped_init(Layer_V2P1* layer, Fits fits) {
  // The shape has to be set first, since fits measures against c. With c shaped like the first
  // input, a second input of higher rank cannot broadcast into it.
  layer_init_with_same_output_type_v2p1(layer);
  Plan p;
  return fits(operands(layer), &p, false) ? LAYER_DONE : LAYER_FAILED;
}
// Each init must use the same check as the forwards it is paired with: walk_fits for Sub, Mul and
// Pow, rows_fit for Div.
i32 walk_init(Layer_V2P1* layer) { return shaped_init<WalkPlan>(layer, walk_fits); }
i32 div_init(Layer_V2P1* layer) { return shaped_init<RowPlan>(layer, rows_fit); }

void log_accu_input(const Layer_V2P1* layer) {
  if (layer->input)
    nn_note(layer->input->data_type == DATATYPE_ACCU_TYPE, "layer->input->data_type == DATATYPE_ACCU_TYPE");
}

// Loader of the layers that walk the output's shape (Sub, Mul, Pow).
Layer_V2P1* walk_load(u8** cursor, LayerInfo_V2P1* info, LayerFunc_V2P1 forward) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, walk_init, forward);
  if (layer) log_accu_input(layer);
  return layer;
}

}  // namespace

extern "C" {

// ---- builders ----

void* add_new_v2p1(void* buffer, u64* size, u32 flags) {
  // The builders differ only in the layer type they pass on; all five make the same binary record.
  return binary_new_v2p1(buffer, size, flags, LAYER_TYPE_ADD, 0);
}
void* sub_new_v2p1(void* buffer, u64* size, u32 flags) {
  return binary_new_v2p1(buffer, size, flags, LAYER_TYPE_SUB, 0);
}
void* mul_new_v2p1(void* buffer, u64* size, u32 flags) {
  return binary_new_v2p1(buffer, size, flags, LAYER_TYPE_MUL, 0);
}
void* div_new_v2p1(void* buffer, u64* size, u32 flags) {
  return binary_new_v2p1(buffer, size, flags, LAYER_TYPE_DIV, 0);
}
void* pow_new_v2p1(void* buffer, u64* size, u32 flags) {
  return binary_new_v2p1(buffer, size, flags, LAYER_TYPE_POW, 0);
}

// ---- loaders ----

Layer_V2P1* add_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, add_init, add_forward_v2p1);
  if (!layer || !layer->input || !layer->output) return layer;
  BinaryOp_V2P1* op = as_binary(layer);
  Tensor_V2P1 *a = layer->input, *b = op->input, *c = layer->output;
  nn_note(a->data_type == DATATYPE_ACCU_TYPE, "a->data_type == DATATYPE_ACCU_TYPE");
  // Sums do not depend on the order, and each multiplier is read from its own tensor, so
  // exchanging the inputs keeps the result. The locals a and b keep their loaded meaning
  // afterwards.
  auto exchange = [&] {
    layer->input = b;
    op->input = a;
  };
  // Tested first, so two tensors of shape {1} take the flat walk and are not treated as a scalar
  // case.
  if (is_same_dimension_v2p1(a, b)) {
    layer->forward = add_forward_v2p1;
  } else if (a->ndim == 1 && a->dims[0] == 1) {
    // The scalar walk takes its single value from the second operand, so a one-value first input
    // has to move there.
    exchange();
    nn_note(b->ndim == c->ndim, "b->ndim == c->ndim");
    layer->forward = add_scalar_forward_v2p1;
  } else if (b->ndim == 1 && b->dims[0] == 1) {
    nn_note(a->ndim == c->ndim, "a->ndim == c->ndim");
    layer->forward = add_scalar_forward_v2p1;
  } else if (a->ndim >= b->ndim) {
    // Equal ranks keep the loaded order. A shape such as {1, 1} against a larger tensor is not the
    // scalar case and is handled by row broadcasting.
    nn_note(a->ndim == c->ndim, "a->ndim == c->ndim");
    layer->forward = add_broadcasting_forward_v2p1;
  } else {
    nn_note(b->ndim == c->ndim, "b->ndim == c->ndim");
    // Puts the input of higher rank first, since the output is shaped like the first one: a of {5}
    // and b of {2, 3, 5} become a sum over {2, 3, 5} with {5} repeated.
    exchange();
    layer->forward = add_broadcasting_forward_v2p1;
  }
  return layer;
}

// These loaders never exchange inputs, so the first one loaded stays the left operand, the base in
// Pow.
Layer_V2P1* sub_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return walk_load(cursor, info, sub_forward_v2p1); }
Layer_V2P1* mul_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return walk_load(cursor, info, mul_forward_v2p1); }
Layer_V2P1* pow_load_v2p1(u8** cursor, LayerInfo_V2P1* info) { return walk_load(cursor, info, pow_forward_v2p1); }

Layer_V2P1* div_load_v2p1(u8** cursor, LayerInfo_V2P1* info) {
  Layer_V2P1* layer = binary_load_v2p1(cursor, info, div_init, div_broadcasting_forward_v2p1);
  if (!layer) return nullptr;
  const Tensor_V2P1 *a = layer->input, *b = as_binary(layer)->input, *c = layer->output;
  if (a && c) nn_note(a->step_size_q == c->step_size_q, "layer->input->step_size_q == layer->output->step_size_q");
  if (a)
    nn_note(a->step_size_q == b->step_size_q,
            "layer->input->step_size_q == layer->inputs->plist[1]->tensor->step_size_q");
  log_accu_input(layer);
  return layer;
}

// ---- forwards ----

i32 add_forward_v2p1(Layer_V2P1* layer) {
  const Operands o = operands(layer);
  if (o.a && o.b)
    nn_note(o.b->num_elems == o.a->num_elems, "binary->input->num_elems == layer->input->num_elems");
  return checked<FlatPlan>(layer, flat_fits, [](const Operands& x, const FlatPlan& p) { flat(x, p, add_op(x)); });
}

i32 add_scalar_forward_v2p1(Layer_V2P1* layer) {
  const Operands o = operands(layer);
  // The rank is only logged; the walk uses the first float of b whatever its shape.
  if (o.b) nn_note(o.b->ndim == 1, "binary->input->ndim == 1");
  return checked<FlatPlan>(layer, scalar_fits, [](const Operands& x, const FlatPlan& p) { flat(x, p, add_op(x)); });
}

i32 add_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  return checked<RowPlan>(layer, rows_fit, [](const Operands& o, const RowPlan& p) { rows(o, p, add_op(o)); });
}

i32 div_broadcasting_forward_v2p1(Layer_V2P1* layer) {
  return checked<RowPlan>(layer, rows_fit, [](const Operands& o, const RowPlan& p) { rows(o, p, DivOp{}); });
}

i32 mul_forward_v2p1(Layer_V2P1* layer) {
  return checked<WalkPlan>(layer, walk_fits, [](const Operands& o, const WalkPlan& p) { walk(o, p, MulOp{}); });
}

i32 sub_forward_v2p1(Layer_V2P1* layer) {
  return checked<WalkPlan>(layer, walk_fits, [](const Operands& o, const WalkPlan& p) {
    // Runs after the fit check because it dereferences all three operands.
    log_row_contiguity(o);
    walk(o, p, SubOp{input_mult(o.a, o.c), input_mult(o.b, o.c)});
  });
}

i32 pow_forward_v2p1(Layer_V2P1* layer) {
  return checked<WalkPlan>(layer, walk_fits, [](const Operands& o, const WalkPlan& p) {
    log_row_contiguity(o);
    nn_note(o.a->data_type == DATATYPE_FLOAT32, "a->data_type == DATATYPE_FLOAT32");
    walk(o, p, PowOp{});
  });
}

}  // extern "C"

namespace {

// The forward that the loader picked from the image's shapes, checked against the shapes now.
i32 add_init(Layer_V2P1* layer) {
  // Picks the check by the forward stored in the record, so a new Add forward with another walk
  // needs its own branch here; otherwise it would be checked as flat.
  if (layer->forward == add_broadcasting_forward_v2p1) return shaped_init<RowPlan>(layer, rows_fit);
  if (layer->forward == add_scalar_forward_v2p1) return shaped_init<FlatPlan>(layer, scalar_fits);
  return shaped_init<FlatPlan>(layer, flat_fits);
}

}  // namespace
