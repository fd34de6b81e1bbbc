#include "nn/kernels/weight_panels.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "nn/engine/layer_checks.h"
#include "nn/kernels/recurrent_matvec.h"

namespace nn_rec {

namespace {

constexpr i64 kBudgetFloats = i64{16} << 20;  // 64 MiB of copies at most
constexpr size_t kMaxCopies = 256;
constexpr i64 kLineFloats = 64 / sizeof(float);
// Forwards find a copy in a fixed table without a lock: each (owner, slot) has kProbe places
// from its hash, all looked at.
constexpr size_t kTableSize = 1024;
constexpr size_t kProbe = 8;

struct Entry {
  size_t place;  // index in the table
  std::shared_ptr<const WeightPanels> copy;
};

struct Store {
  std::mutex lock;               // held by every writer
  std::vector<Entry> entries;    // oldest first
  std::vector<std::shared_ptr<const WeightPanels>> retired;  // out of the table, maybe still read
  i64 floats = 0;
  std::atomic<const WeightPanels*> table[kTableSize] = {};
  std::atomic<long> readers{0};  // forwards inside a lookup and its product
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

size_t home(const void* owner, int slot) {
  u64 h = static_cast<u64>(reinterpret_cast<uintptr_t>(owner)) ^ (static_cast<u64>(static_cast<u32>(slot)) << 3);
  h *= 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(h >> 40) % kTableSize;
}

i64 copy_floats(const Entry& e) { return panel_floats(e.copy->rows, e.copy->cols); }

// Frees retired copies once no forward can hold one; the caller holds the lock.
void collect(Store& s) {
  if (!s.retired.empty() && s.readers.load(std::memory_order_seq_cst) == 0) s.retired.clear();
}

// Takes entry i out of the table and the list; its copy is freed when no forward reads it.
void remove_at(Store& s, size_t i) {
  Entry& e = s.entries[i];
  s.table[e.place].store(nullptr, std::memory_order_seq_cst);
  s.floats -= copy_floats(e);
  try {
    s.retired.push_back(std::move(e.copy));
  } catch (const std::bad_alloc&) {
    // Cannot defer: wait until no forward is inside a lookup.
    while (s.readers.load(std::memory_order_seq_cst) != 0) {
    }
    e.copy.reset();
  }
  s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(i));
}

// Removes entries matching `pred`; the caller holds the lock.
template <typename Pred>
void erase_if(Store& s, Pred pred) {
  for (size_t i = 0; i < s.entries.size();) {
    if (pred(s.entries[i]))
      remove_at(s, i);
    else
      ++i;
  }
}

// A free table place for (owner, slot), or kTableSize.
size_t free_place(Store& s, const void* owner, int slot) {
  const size_t h = home(owner, slot);
  for (size_t j = 0; j < kProbe; ++j) {
    const size_t p = (h + j) % kTableSize;
    if (!s.table[p].load(std::memory_order_relaxed)) return p;
  }
  return kTableSize;
}

// Counts a forward in for as long as it may read a copy.
struct ReadScope {
  Store& s;
  explicit ReadScope(Store& st) : s(st) { s.readers.fetch_add(1, std::memory_order_seq_cst); }
  ~ReadScope() { s.readers.fetch_sub(1, std::memory_order_seq_cst); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

// The copy of (owner, slot) for A with M x K, or null; the caller is inside a ReadScope.
const WeightPanels* lookup(Store& s, const void* owner, int slot, const float* A, i64 M, i64 K) {
  const size_t h = home(owner, slot);
  for (size_t j = 0; j < kProbe; ++j) {
    const WeightPanels* c = s.table[(h + j) % kTableSize].load(std::memory_order_seq_cst);
    if (c && c->owner == owner && c->slot == slot)
      return c->source == A && c->rows == M && c->cols == K ? c : nullptr;
  }
  return nullptr;
}

}  // namespace

void make_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K) {
  Store* sp = store();
  if (!sp) return;
  Store& s = *sp;
  {
    std::lock_guard<std::mutex> g(s.lock);
    erase_if(s, [&](const Entry& e) { return e.copy->owner == owner && e.copy->slot == slot; });
    collect(s);
  }
  const i64 n = panel_floats(M, K);
  if (!g_enabled.load(std::memory_order_relaxed) || !A || M < 1 || K < 1 || n < 1 || n > kBudgetFloats - kLineFloats)
    return;
  std::shared_ptr<WeightPanels> c;
  try {
    c.reset(new WeightPanels());  // not make_shared: its tag's type name would be exported
    c->storage.reset(new float[static_cast<size_t>(n + kLineFloats)]);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Cache-line aligned: every vector load of a panel group stays within one line.
  float* panels = c->storage.get();
  panels += (kLineFloats - reinterpret_cast<uintptr_t>(panels) / sizeof(float) % kLineFloats) % kLineFloats;
  c->panels = panels;
  c->owner = owner;
  c->slot = slot;
  c->source = A;
  c->rows = M;
  c->cols = K;
  pack_panels(M, K, A, panels);
  std::lock_guard<std::mutex> g(s.lock);
  // Oldest copies go first when the budget, the count or the table places are exhausted.
  size_t place = free_place(s, owner, slot);
  while (!s.entries.empty() &&
         (s.floats + n > kBudgetFloats || s.entries.size() >= kMaxCopies || place == kTableSize)) {
    remove_at(s, 0);
    place = free_place(s, owner, slot);
  }
  if (place == kTableSize) return;
  const WeightPanels* raw = c.get();
  try {
    s.entries.push_back(Entry{place, std::move(c)});
  } catch (const std::bad_alloc&) {
    return;
  }
  s.floats += n;
  s.table[place].store(raw, std::memory_order_seq_cst);
  collect(s);
}

void drop_weight_panels(const void* owner) {
  Store* sp = store();
  if (!sp) return;
  Store& s = *sp;
  std::lock_guard<std::mutex> g(s.lock);
  erase_if(s, [&](const Entry& e) { return e.copy->owner == owner; });
  collect(s);
}

std::shared_ptr<const WeightPanels> find_weight_panels(const void* owner, int slot, const float* A, i64 M, i64 K) {
  if (!g_enabled.load(std::memory_order_relaxed)) return nullptr;
  Store* sp = store();
  if (!sp) return nullptr;
  Store& s = *sp;
  std::lock_guard<std::mutex> g(s.lock);
  for (const Entry& e : s.entries)
    if (e.copy->owner == owner && e.copy->slot == slot)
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

// The copy for A when every operand holds what the product reads and writes; the caller is
// inside a ReadScope.
const WeightPanels* usable(Store& s, const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A,
                           const Tensor_V2P1* B, i64 b_floats, const Tensor_V2P1* C) {
  if (!A || !g_enabled.load(std::memory_order_relaxed) || !product_fits(M, K) || !product_fits(M, N) ||
      !product_fits(N, K))
    return nullptr;
  const WeightPanels* p = lookup(s, owner, slot, static_cast<const float*>(nn_tensor_data(A)), M, K);
  if (!p || !dense_floats(A, M * K) || !dense_floats(B, b_floats) || !dense_floats(C, M * N)) return nullptr;
  return p;
}

}  // namespace

bool matvec_from_panels(const void* owner, int slot, i64 M, i64 K, const Tensor_V2P1* A, const Tensor_V2P1* x,
                        Tensor_V2P1* y) {
  Store* sp = store();
  if (!sp) return false;
  Store& s = *sp;
  ReadScope scope(s);
  const WeightPanels* p = usable(s, owner, slot, M, 1, K, A, x, K, y);
  if (!p) return false;
  matvec_panels(M, K, p->panels, static_cast<const float*>(nn_tensor_data(x)),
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
  Store* sp = store();
  if (!sp) return false;
  Store& s = *sp;
  ReadScope scope(s);
  const WeightPanels* p = usable(s, owner, slot, M, N, K, A, B, K * N, C);
  if (!p) return false;
  matmul_panels(M, N, K, p->panels, static_cast<const float*>(nn_tensor_data(B)), tb ? 1 : N, tb ? K : 1,
                static_cast<float*>(nn_tensor_data(C)), tc ? 1 : N, tc ? M : 1);
  return true;
}

bool matmul_rows_from_panels(const void* owner, int slot, i64 M, i64 N, i64 K, const Tensor_V2P1* A,
                             const Tensor_V2P1* B, i64 b_floats, const i64* koff, i64 bq, bool tc, Tensor_V2P1* C) {
  Store* sp = store();
  if (!sp || !koff) return false;
  Store& s = *sp;
  ReadScope scope(s);
  const WeightPanels* p = usable(s, owner, slot, M, N, K, A, B, b_floats, C);
  if (!p) return false;
  matmul_panels_rows(M, N, K, p->panels, static_cast<const float*>(nn_tensor_data(B)), koff, bq,
                     static_cast<float*>(nn_tensor_data(C)), tc ? 1 : N, tc ? M : 1);
  return true;
}

void set_weight_panels_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool weight_panels_enabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace nn_rec
