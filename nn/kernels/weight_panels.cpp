#include "nn/kernels/weight_panels.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "nn/engine/layer_checks.h"
#include "nn/kernels/recurrent_matvec.h"

namespace nn_rec {

namespace {

constexpr i64 kBudgetFloats = i64{16} << 20;  // 64 MiB of copies at most
constexpr size_t kMaxCopies = 256;

struct Entry {
  const void* owner;
  int slot;
  std::shared_ptr<const WeightPanels> copy;
};

struct Store {
  std::mutex lock;
  std::vector<Entry> entries;  // oldest first
  i64 floats = 0;
};

// Destroyed with the module that holds it (an engine library may be unloaded), so its copies are
// freed; after that no copy is kept or found.
struct StoreHolder {
  Store store;
  bool alive = true;
  ~StoreHolder() { alive = false; }
};

Store* store() {
  static StoreHolder h;
  return h.alive ? &h.store : nullptr;
}

std::atomic<bool> g_enabled{true};

i64 copy_floats(const Entry& e) { return panel_floats(e.copy->rows, e.copy->cols); }

// Removes entries matching `pred`; the caller holds the lock.
template <typename Pred>
void erase_if(Store& s, Pred pred) {
  for (size_t i = 0; i < s.entries.size();) {
    if (pred(s.entries[i])) {
      s.floats -= copy_floats(s.entries[i]);
      s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

void make_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K) {
  Store* sp = store();
  if (!sp) return;
  Store& s = *sp;
  {
    std::lock_guard<std::mutex> g(s.lock);
    erase_if(s, [&](const Entry& e) { return e.owner == owner && e.slot == slot; });
  }
  const i64 n = panel_floats(M, K);
  if (!g_enabled.load(std::memory_order_relaxed) || !A || M < 1 || K < 1 || n < 1 || n > kBudgetFloats) return;
  std::shared_ptr<WeightPanels> c;
  try {
    c.reset(new WeightPanels());  // not make_shared: its tag's type name would be exported
    c->panels.reset(new float[static_cast<size_t>(n)]);
  } catch (const std::bad_alloc&) {
    return;
  }
  c->source = A;
  c->rows = M;
  c->cols = K;
  pack_panels(M, K, A, c->panels.get());
  std::lock_guard<std::mutex> g(s.lock);
  // Oldest copies go first when the budget or the count is exhausted.
  while (!s.entries.empty() && (s.floats + n > kBudgetFloats || s.entries.size() >= kMaxCopies)) {
    s.floats -= copy_floats(s.entries.front());
    s.entries.erase(s.entries.begin());
  }
  try {
    s.entries.push_back(Entry{owner, slot, std::move(c)});
  } catch (const std::bad_alloc&) {
    return;
  }
  s.floats += n;
}

void drop_weight_panels(const void* owner) {
  Store* sp = store();
  if (!sp) return;
  Store& s = *sp;
  std::lock_guard<std::mutex> g(s.lock);
  erase_if(s, [&](const Entry& e) { return e.owner == owner; });
}

std::shared_ptr<const WeightPanels> find_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K) {
  if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
  Store* sp = store();
  if (!sp) return nullptr;
  Store& s = *sp;
  std::lock_guard<std::mutex> g(s.lock);
  for (const Entry& e : s.entries)
    if (e.owner == owner && e.slot == slot)
      return e.copy->source == A && e.copy->rows == M && e.copy->cols == K ? e.copy : nullptr;
  return nullptr;
}

namespace {

bool dense_floats(const Tensor_V2P1* t, i64 n) {
  return t && !nn_is_binary(t) && n >= 0 && n <= INT64_MAX / 4 && nn_layer::float_covers(t, n * 4, true);
}

bool product_fits(i64 M, i64 K) { return M >= 0 && K >= 0 && M <= INT32_MAX && K <= INT32_MAX; }

}  // namespace

void prepare_weight_panels(const void* owner, int slot, i64 M, i64 K, const Tensor_V2P1* A) {
  const bool constant =
      A && !(A->flags & TENSOR_FLAG_SCRATCH) && nn_tensor_data(A) && product_fits(M, K) && dense_floats(A, M * K);
  make_weight_panels(owner, slot, constant ? static_cast<const float*>(nn_tensor_data(A)) : nullptr, M, K);
}

namespace {

// The copy for A when every operand holds what the product reads and writes.
std::shared_ptr<const WeightPanels> usable(const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A,
                                           const Tensor_V2P1* B, const Tensor_V2P1* C) {
  if (!A || !product_fits(M, K) || !product_fits(M, N) || !product_fits(N, K)) return nullptr;
  std::shared_ptr<const WeightPanels> p =
      find_weight_panels(owner, slot, static_cast<const float*>(nn_tensor_data(A)), M, K);
  if (!p || !dense_floats(A, M * K) || !dense_floats(B, K * N) || !dense_floats(C, M * N)) return nullptr;
  return p;
}

}  // namespace

bool matvec_from_panels(const void* owner, int slot, i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* x,
                        Tensor_V2P1* y) {
  const std::shared_ptr<const WeightPanels> p = usable(owner, slot, M, 1, K, A, x, y);
  if (!p) return false;
  matvec_panels(M, K, p->panels.get(), static_cast<const float*>(nn_tensor_data(x)),
                static_cast<float*>(nn_tensor_data(y)));
  return true;
}

bool matvec_from_columns(i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* x, Tensor_V2P1* y) {
  if (!product_fits(M, K) || !dense_floats(A, M * K) || !dense_floats(x, K) || !dense_floats(y, M)) return false;
  matvec_cols(M, K, static_cast<const float*>(nn_tensor_data(A)), static_cast<const float*>(nn_tensor_data(x)),
              static_cast<float*>(nn_tensor_data(y)));
  return true;
}

bool matmul_from_panels(const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A, bool tb, bool tc,
                        const Tensor_V2P1* B, Tensor_V2P1* C) {
  const std::shared_ptr<const WeightPanels> p = usable(owner, slot, M, N, K, A, B, C);
  if (!p) return false;
  matmul_panels(M, N, K, p->panels.get(), static_cast<const float*>(nn_tensor_data(B)), tb ? 1 : N, tb ? K : 1,
                static_cast<float*>(nn_tensor_data(C)), tc ? 1 : N, tc ? M : 1);
  return true;
}

void set_weight_panels_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool weight_panels_enabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace nn_rec
